#include "app/ImGuiLayer.h"
#include "app/LazyFontLoader.h"

#include "support/GlTestContext.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<unsigned int> codePoints(const char* text) {
    std::vector<unsigned int> result;
    const char* end = text + std::char_traits<char>::length(text);
    while (text < end) {
        unsigned int c = 0;
        text += ImTextCharFromUtf8(&c, text, end);
        result.push_back(c);
    }
    return result;
}

// Draws one frame with the texts, so their glyphs are rasterised.
void drawFrame(ImGuiLayer& layer, const std::vector<const char*>& texts) {
    layer.beginFrame();
    ImGui::Begin("fonts");
    for (const char* text : texts) {
        ImGui::TextUnformatted(text);
    }
    ImGui::End();
    layer.endFrame();
}

// The file of an installed colour font with the character, as fontconfig
// lists it; empty when there is none.
std::string colorFontWith(const char* codePoint) {
    const std::string command =
        std::string("fc-list ':charset=") + codePoint + ":color=True' file 2>/dev/null";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        pclose(pipe);
    }
    return output;
}

}  // namespace

// Names in the catalogue come in every script; each character must come from
// a real font, not the "?" fallback glyph.
TEST(FontsGlTest, AtlasHasGlyphsForEveryScript) {
    GlTestContext gl(320, 200);
    ASSERT_TRUE(gl.ok()) << gl.error();
    LogCapture log;
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    EXPECT_FALSE(log.mentions("No system font found")) << log.dump();

    const std::vector<const char*> texts = {"游戏", "Ωmega", "Жук", "한국어"};
    drawFrame(layer, texts);
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    ImFontBaked* baked = font->GetFontBaked(ImGui::GetStyle().FontSizeBase);
    for (const char* text : texts) {
        for (unsigned int c : codePoints(text)) {
            EXPECT_TRUE(font->IsGlyphInFont(static_cast<ImWchar>(c))) << text << " U+" << std::hex << c;
            EXPECT_NE(baked->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                << text << " U+" << std::hex << c;
        }
    }
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FontSizeBase, 16.0f);
    layer.shutdown();
}

// The fallback fonts (several megabytes of CJK and emoji) are not read at
// start: each is opened by the first glyph it has to draw, and only that one.
TEST(FontsGlTest, FallbackFontsOpenAtTheFirstGlyphTheyDraw) {
    GlTestContext gl(320, 200);
    ASSERT_TRUE(gl.ok()) << gl.error();
    LogCapture log;
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    ASSERT_GT(font->Sources.Size, 1) << "no fallback font installed";
    auto openSources = [&] {
        std::vector<std::string> open;
        for (ImFont* each : ImGui::GetIO().Fonts->Fonts) {
            for (ImFontConfig* source : each->Sources) {
                if (LazyFontLoader::isOpen(*source)) {
                    open.push_back(source->Name);
                }
            }
        }
        return open;
    };
    for (int i = 1; i < font->Sources.Size; ++i) {
        EXPECT_EQ(font->Sources[i]->FontLoader, LazyFontLoader::get()) << font->Sources[i]->Name;
    }
    drawFrame(layer, {"Orbalune", "Ωmega Жук"});
    EXPECT_TRUE(openSources().empty()) << openSources().front();

    drawFrame(layer, {"游戏"});
    const std::vector<std::string> open = openSources();
    ASSERT_EQ(open.size(), 1u) << log.dump();
    const ImWchar han = 0x6E38;
    int covering = 0;
    for (int i = 1; i < font->Sources.Size; ++i) {
        if (LazyFontLoader::isOpen(*font->Sources[i])) {
            covering = i;
        }
    }
    ASSERT_NE(covering, 0);
    EXPECT_TRUE(
        LazyFontLoader::get()->FontSrcContainsGlyph(ImGui::GetIO().Fonts, font->Sources[covering], han));
    EXPECT_NE(font->GetFontBaked(ImGui::GetStyle().FontSizeBase)->FindGlyphNoFallback(han), nullptr);
    EXPECT_TRUE(log.mentions("LazyFontLoader::open: Fallback font")) << log.dump();
    layer.shutdown();
}

// Emoji in game names come from the colour emoji font: a coloured image the
// size of the text, not an empty gap or a monochrome outline.
TEST(FontsGlTest, EmojiIsAColourGlyphOfTextSize) {
    if (colorFontWith("1f680").empty()) {
        GTEST_SKIP() << "No colour emoji font installed (fc-list knows none with U+1F680)";
    }
    GlTestContext gl(320, 200);
    ASSERT_TRUE(gl.ok()) << gl.error();
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));

    const ImWchar rocket = 0x1F680;
    drawFrame(layer, {"🚀 Rocket Garden"});
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* font = atlas->Fonts[0];
    const float size = ImGui::GetStyle().FontSizeBase;
    ImFontBaked* baked = font->GetFontBaked(size);
    EXPECT_TRUE(font->IsGlyphInFont(rocket));
    const ImFontGlyph* glyph = baked->FindGlyphNoFallback(rocket);
    ASSERT_NE(glyph, nullptr);
    EXPECT_TRUE(glyph->Colored);
    ASSERT_TRUE(glyph->Visible);
    const float width = glyph->X1 - glyph->X0;
    const float height = glyph->Y1 - glyph->Y0;
    EXPECT_GT(width, size * 0.75f);
    EXPECT_LT(width, size * 1.5f);
    EXPECT_GT(height, size * 0.75f);
    EXPECT_LE(height, size * 1.25f);
    EXPECT_GE(glyph->AdvanceX, width);

    // The image in the atlas has opaque pixels that are not grey.
    ImTextureData* texture = atlas->TexData;
    ASSERT_EQ(texture->Format, ImTextureFormat_RGBA32);
    const ImTextureRect* rect = ImFontAtlasPackGetRect(atlas, glyph->PackId);
    ASSERT_NE(rect, nullptr);
    int colourful = 0;
    for (int y = rect->y; y < rect->y + rect->h; ++y) {
        for (int x = rect->x; x < rect->x + rect->w; ++x) {
            const auto* p = static_cast<const unsigned char*>(texture->GetPixelsAt(x, y));
            if (p[3] > 128 && (p[0] != p[1] || p[1] != p[2])) {
                ++colourful;
            }
        }
    }
    EXPECT_GT(colourful, rect->w * rect->h / 8) << rect->w << "x" << rect->h;
    layer.shutdown();
}

// A machine without fonts (fontconfig knowing no font folder) still gets a
// running GUI, with the built-in font and a warning.
TEST(FontsGlTest, NoSystemFontFallsBackToBuiltInFont) {
    TempDir dir;
    const auto config = dir.path() / "fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>"
                          << (dir.path() / "cache").string() << "</cachedir></fontconfig>\n";
    const char* previous = std::getenv("FONTCONFIG_FILE");
    const std::string saved = previous != nullptr ? previous : "";
    setenv("FONTCONFIG_FILE", config.c_str(), 1);

    GlTestContext gl(320, 200);
    ASSERT_TRUE(gl.ok()) << gl.error();
    LogCapture log;
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    drawFrame(layer, {"Orbalune"});
    EXPECT_TRUE(log.contains(SDL_LOG_PRIORITY_WARN,
                             "ImGuiLayer::loadFonts: No system font found; using the built-in font"))
        << log.dump();
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    ASSERT_EQ(font->Sources.Size, 1);
    EXPECT_EQ(std::string(font->Sources[0]->Name).rfind("ProggyClean", 0), 0u) << font->Sources[0]->Name;
    EXPECT_TRUE(font->IsGlyphInFont('O'));
    layer.shutdown();

    if (previous != nullptr) {
        setenv("FONTCONFIG_FILE", saved.c_str(), 1);
    } else {
        unsetenv("FONTCONFIG_FILE");
    }
}
