// Texts from the service are hostile until bounded: every bound of the text
// library crossed once.
#include "app/ImGuiLayer.h"
#include "text/FontLibrary.h"
#include "text/TextBreaks.h"
#include "text/TextDraw.h"
#include "text/TextShaper.h"
#include "text/TextSystem.h"

#include "support/GlTestContext.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace

// Malformed and hostile texts lay out without harm: what is not UTF-8 is
// U+FFFD, controls are spaces, and the longest text is cut.
TEST(TextBoundsGlTest, HostileTextsLayOutWithinBounds) {
    text::TextSystem system;
    std::string manyMarks = "a";
    for (int i = 0; i < 3000; ++i) {
        manyMarks += utf8(0x0300 + static_cast<char32_t>(i % 0x70));
    }
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"stray continuation bytes", std::string(64, '\x80')},
        {"overlong and surrogate forms",
         "\xC0\xAF \xE0\x80\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xF8\x88\x80\x80\x80"},
        {"truncated sequence at the end", "abc\xE6\xB8"},
        {"controls and NUL", std::string("a\0b\x01\x1B[31m\x7F\xC2\x85z", 14)},
        {"bidi overrides", "\u202Eevil\u202C \u2067isolate \u200F\u061C"},
        {"one cluster of 3000 marks", manyMarks},
        {"longer than the shaper takes", std::string(text::TextShaper::maxTextBytes + 4000, 'x')},
        {"more lines than are laid out", std::string(20000, '\n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        text::LayoutRequest request;
        request.pixels = 16;
        request.maxWidth = 1200.0f;
        request.maxLines = 0;
        request.wrap = true;
        request.ellipsis = false;
        const text::TextLayout layout = system.shaper().layout(c.text, request);
        EXPECT_FALSE(layout.lines.empty());
        EXPECT_LE(layout.glyphs.size(), text::TextShaper::maxTextBytes);
        EXPECT_LE(layout.lines.size(), text::TextShaper::maxLayoutLines);
        for (const text::LayoutLine& line : layout.lines) {
            EXPECT_LE(line.textEnd, c.text.size());
            EXPECT_LE(line.textStart, line.textEnd);
        }
        const std::string cut = text::cutAtCluster(c.text, 20);
        EXPECT_LE(cut.size(), std::max<std::size_t>(20, c.text.size() <= 20 ? c.text.size() : 3));
    }
    // The text beyond the shaper's bound is left out, and says so.
    text::LayoutRequest oneLine;
    const text::TextLayout longest =
        system.shaper().layout(std::string(text::TextShaper::maxTextBytes + 10, 'x'), oneLine);
    EXPECT_TRUE(longest.cut);
    EXPECT_LE(longest.lines.back().textEnd, text::TextShaper::maxTextBytes);
}

// The layout cache and the glyph images stay within their bounds however
// many texts and glyphs a session draws, and a text of sixty scripts opens
// at most the library's number of faces.
TEST(TextBoundsGlTest, FacesLayoutsAndGlyphImagesStayBounded) {
    GlTestContext gl(64, 64);
    ASSERT_TRUE(gl.ok()) << gl.error();
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    text::TextSystem* system = text::TextSystem::current();
    ASSERT_NE(system, nullptr);

    // More texts than the cache keeps (short ones), and more glyphs than
    // the atlas keeps (CJK ideographs, forty a text), in one frame.
    layer.beginFrame();
    ImDrawList* drawList = ImGui::GetForegroundDrawList();
    for (std::size_t i = 0; i < text::TextSystem::maxLayouts + 100; ++i) {
        text::drawText(drawList, std::to_string(i), 8.0f, IM_COL32_WHITE, ImRect(0, 0, 64, 64));
        ASSERT_LE(system->cachedLayouts(), text::TextSystem::maxLayouts);
    }
    const char32_t ideographs = 0x4E00;
    std::size_t peak = 0;
    for (std::size_t i = 0; i * 40 < text::GlyphAtlas::maxGlyphs + 400; ++i) {
        std::string forty;
        for (std::size_t k = 0; k < 40; ++k) {
            forty += utf8(ideographs + static_cast<char32_t>(i * 40 + k));
        }
        text::drawText(drawList, forty, 8.0f, IM_COL32_WHITE, ImRect(0, 0, 1000, 64));
        ASSERT_LE(system->atlas().size(), text::GlyphAtlas::maxGlyphs);
        peak = std::max(peak, system->atlas().size());
    }
    layer.endFrame();
    EXPECT_GT(peak, text::GlyphAtlas::maxGlyphs - 100) << "the atlas filled up and started again";

    // One letter of each of many scripts, most in fonts of their own.
    const char32_t letters[] = {
        0x0531, 0x05D0, 0x0627, 0x0710, 0x0780, 0x07CA, 0x0800, 0x0840, 0x0905, 0x0985, 0x0A05,  0x0A85,
        0x0B05, 0x0B85, 0x0C05, 0x0C85, 0x0D05, 0x0D85, 0x0E01, 0x0E81, 0x0F40, 0x1000, 0x10D0,  0x1200,
        0x13A0, 0x1401, 0x1681, 0x16A0, 0x1700, 0x1720, 0x1740, 0x1760, 0x1780, 0x1820, 0x1900,  0x1950,
        0x1980, 0x1A00, 0x1A20, 0x1B05, 0x1B83, 0x1BC0, 0x1C00, 0x1C5A, 0x2D30, 0xA000, 0xA4D0,  0xA500,
        0xA6A0, 0xA800, 0xA840, 0xA882, 0xA90A, 0xA930, 0xA984, 0xAA00, 0xAA80, 0xABC0, 0x10300, 0x10330,
    };
    std::string scripts;
    for (char32_t c : letters) {
        scripts += utf8(c) + " ";
    }
    text::TextLayout layout;
    system->shaper().shapeLine(scripts, 16, false, layout);
    EXPECT_LE(system->fonts().faceCount(), 48u);
    EXPECT_GT(system->fonts().faceCount(), 8u);

    layer.shutdown();
}
