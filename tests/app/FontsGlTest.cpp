#include "app/ImGuiLayer.h"

#include "support/GlTestContext.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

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
