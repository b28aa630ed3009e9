#include "app/ImGuiLayer.h"
#include "text/CjkLanguage.h"
#include "text/FontLibrary.h"
#include "text/TextBreaks.h"
#include "text/TextDraw.h"
#include "text/TextShaper.h"
#include "text/TextSystem.h"

#include "support/GlTestContext.h"

#include <SDL3/SDL_opengl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <hb-ft.h>
#include <hb.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

// Allocations counted while `countAllocations` is on: this executable
// replaces every form of operator new and delete, all on malloc and free, so
// a sanitizer sees one allocator.
std::atomic<bool> countAllocations{false};
std::atomic<int> allocations{0};

namespace {

void* allocate(std::size_t size, std::size_t alignment = 0) {
    if (countAllocations.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    size = size == 0 ? 1 : size;
    if (alignment > alignof(std::max_align_t)) {
        return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    }
    return std::malloc(size);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment = 0) {
    if (void* memory = allocate(size, alignment)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace {

constexpr int textPixels = 24;
constexpr int frameWidth = 480;
constexpr int frameHeight = 64;

struct ReferenceGlyph {
    std::uint32_t id;
    std::uint32_t cluster;
    float x;
};

// HarfBuzz's own shaping of `text`, run by run of the faces our library gave
// its clusters (`faces` by byte, from the first byte of each cluster), at the
// size our library set on them: glyph ids, clusters and pen positions, left
// to right. One direction only (the text has no mixed runs).
// `language`: a BCP 47 tag for the whole text, or none.
std::vector<ReferenceGlyph> harfBuzzShape(text::FontLibrary& fonts, const std::string& text,
                                          const std::vector<int>& faces, bool rtl, int pixels,
                                          const char* language = nullptr) {
    struct Run {
        std::size_t start;
        std::size_t end;
        int face;
    };
    std::vector<Run> runs;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (faces[at] < 0) {
            continue;
        }
        if (runs.empty() || runs.back().face != faces[at]) {
            if (!runs.empty()) {
                runs.back().end = at;
            }
            runs.push_back({at, text.size(), faces[at]});
        }
    }
    if (rtl) {
        std::reverse(runs.begin(), runs.end());
    }
    std::vector<ReferenceGlyph> glyphs;
    float pen = 0.0f;
    for (const Run& run : runs) {
        const text::LoadedFace* face = fonts.face(static_cast<std::size_t>(run.face));
        fonts.setTextSize(static_cast<std::size_t>(run.face), pixels);
        const float scale =
            face->bitmapOnly ? fonts.emPixels(pixels) / static_cast<float>(face->strikePixels) : 1.0f;
        hb_font_t* font = hb_ft_font_create_referenced(face->face);
        hb_buffer_t* buffer = hb_buffer_create();
        hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()),
                           static_cast<unsigned>(run.start), static_cast<int>(run.end - run.start));
        hb_buffer_guess_segment_properties(buffer);
        hb_buffer_set_direction(buffer, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        if (language != nullptr) {
            hb_buffer_set_language(buffer, hb_language_from_string(language, -1));
        }
        hb_shape(font, buffer, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer, &count);
        for (unsigned i = 0; i < count; ++i) {
            glyphs.push_back(
                {info[i].codepoint, info[i].cluster, pen + position[i].x_offset * scale / 64.0f});
            pen += position[i].x_advance * scale / 64.0f;
        }
        hb_buffer_destroy(buffer);
        hb_font_destroy(font);
    }
    return glyphs;
}

// Draws `text` right-aligned-by-direction into a box the frame's width,
// renders the frame and reads it back (rows top first, RGBA).
std::vector<unsigned char> drawAndRead(ImGuiLayer& layer, const std::string& text,
                                       const text::TextOptions& options = {}) {
    layer.beginFrame();
    ImDrawList* drawList = ImGui::GetForegroundDrawList();
    text::drawText(drawList, text, static_cast<float>(textPixels), IM_COL32(255, 255, 255, 255),
                   ImRect(ImVec2(8, 8), ImVec2(frameWidth - 8, frameHeight - 8)), options);
    layer.endFrame();
    std::vector<unsigned char> pixels(static_cast<std::size_t>(frameWidth) * frameHeight * 4);
    glReadPixels(0, 0, frameWidth, frameHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    std::vector<unsigned char> flipped(pixels.size());
    const std::size_t row = static_cast<std::size_t>(frameWidth) * 4;
    for (int y = 0; y < frameHeight; ++y) {
        std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(row * (frameHeight - 1 - y)), row,
                    flipped.begin() + static_cast<std::ptrdiff_t>(row * y));
    }
    return flipped;
}

struct Ink {
    int left = frameWidth;
    int right = -1;
    int colouredPixels = 0;  // lit pixels whose channels differ (not grey)
    int lit = 0;             // every lit pixel
};

// Where the frame's pixels differ from the background.
Ink inkOf(const std::vector<unsigned char>& pixels) {
    Ink ink;
    const unsigned char* background = pixels.data();
    for (int y = 0; y < frameHeight; ++y) {
        for (int x = 0; x < frameWidth; ++x) {
            const unsigned char* p = &pixels[(static_cast<std::size_t>(y) * frameWidth + x) * 4];
            if (std::abs(p[0] - background[0]) + std::abs(p[1] - background[1]) +
                    std::abs(p[2] - background[2]) <
                60) {
                continue;
            }
            ++ink.lit;
            ink.left = std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 40) {
                ++ink.colouredPixels;
            }
        }
    }
    return ink;
}

struct ShapingCase {
    const char* name;
    std::string text;
    bool rtl;            // paragraph direction and alignment
    std::size_t glyphs;  // 0: only compared with HarfBuzz
    bool colourFace;     // from the colour emoji font
    bool colourPixels;   // drawn in colours (Noto's family is grey)
    bool singleCluster;  // the whole text is one grapheme cluster
};

}  // namespace

// Each case is shaped by our library and by HarfBuzz alone with the face our
// library chose: same glyph ids, order and positions; then drawn, where the
// pixels show what matters (right alignment, colour).
TEST(TextShapingGlTest, ShapesAndDrawsEachScriptAsHarfBuzzDoes) {
    GlTestContext gl(frameWidth, frameHeight);
    ASSERT_TRUE(gl.ok()) << gl.error();
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    text::TextSystem* system = text::TextSystem::current();
    ASSERT_NE(system, nullptr);
    const std::size_t facesAtStart = system->fonts().faceCount();
    EXPECT_EQ(facesAtStart, 1u) << "fallback fonts open only when a text needs them";

    const std::vector<ShapingCase> cases = {
        {"Arabic, joined, right to left", "مرحبا بالعالم", true, 0, false, false, false},
        {"Devanagari conjuncts", "क्षत्रिय", false, 0, false, false, false},
        {"Thai", "สวัสดีชาวโลก", false, 0, false, false, false},
        {"ZWJ family", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", false, 1, true, false,
         true},
        {"flag", "\U0001F1EF\U0001F1F5", false, 1, true, true, true},
        {"three combining marks", "a\u0351\u0352\u0353", false, 0, false, false, true},
        {"Latin with kerning, a ligature, accents and signs", "AVATAR office, Café déjà vu — 1.0.2 (beta)",
         false, 0, false, false, false},
        {"Cyrillic", "Северное сияние", false, 0, false, false, false},
        {"signs only", "... 1.0.2 — (42)", false, 0, false, false, false},
        {"full moon in colour", "\U0001F315", false, 1, true, true, true},
    };
    for (const ShapingCase& c : cases) {
        SCOPED_TRACE(c.name);
        text::TextLayout layout;
        system->shaper().shapeLine(c.text, textPixels, c.rtl, layout);
        ASSERT_EQ(layout.lines.size(), 1u);
        ASSERT_FALSE(layout.glyphs.empty());
        // The face of each cluster, by its first byte.
        std::vector<int> faces(c.text.size(), -1);
        for (const text::PlacedGlyph& glyph : layout.glyphs) {
            EXPECT_NE(glyph.id, 0u) << "no .notdef box";
            ASSERT_LT(glyph.cluster, c.text.size());
            faces[glyph.cluster] = glyph.face;
            const text::LoadedFace* face = system->fonts().face(glyph.face);
            ASSERT_NE(face, nullptr);
            if (c.text[glyph.cluster] != ' ') {  // a space comes from the UI font
                EXPECT_EQ(face->color, c.colourFace) << face->family;
            }
        }
        const std::vector<ReferenceGlyph> reference =
            harfBuzzShape(system->fonts(), c.text, faces, c.rtl, textPixels);
        ASSERT_EQ(layout.glyphs.size(), reference.size());
        for (std::size_t i = 0; i < reference.size(); ++i) {
            EXPECT_EQ(layout.glyphs[i].id, reference[i].id) << "glyph " << i;
            EXPECT_EQ(layout.glyphs[i].cluster, reference[i].cluster) << "glyph " << i;
            EXPECT_NEAR(layout.glyphs[i].x, reference[i].x, 0.01f) << "glyph " << i;
        }
        if (c.glyphs != 0) {
            EXPECT_EQ(layout.glyphs.size(), c.glyphs);
        }
        if (c.singleCluster) {
            EXPECT_EQ(text::clusterBoundaries(c.text), (std::vector<std::size_t>{0, c.text.size()}));
            EXPECT_EQ(text::cutAtCluster(c.text + "tail", c.text.size() + 2), "...")
                << "a cut inside the cluster drops it whole";
        }

        const Ink ink = inkOf(drawAndRead(layer, c.text));
        ASSERT_GE(ink.right, 0) << "something is drawn";
        if (c.rtl) {
            EXPECT_GT(ink.right, frameWidth - 8 - 6) << "right-aligned in its box";
        } else {
            EXPECT_LT(ink.left, 8 + 6) << "left-aligned in its box";
        }
        if (c.colourPixels) {
            EXPECT_GT(ink.colouredPixels, 20) << "drawn in the emoji's colours";
        } else if (!c.colourFace) {
            EXPECT_EQ(ink.colouredPixels, 0) << "drawn in the text colour";
        }
    }

    // Arabic letters join: the first letter's glyph in the word is not the
    // glyph it has alone.
    {
        text::TextLayout word;
        text::TextLayout alone;
        system->shaper().shapeLine("مرحبا", textPixels, true, word);
        system->shaper().shapeLine("م", textPixels, true, alone);
        ASSERT_FALSE(word.glyphs.empty());
        ASSERT_EQ(alone.glyphs.size(), 1u);
        // Right to left: the first letter is the rightmost glyph.
        EXPECT_EQ(word.glyphs.back().cluster, 0u);
        EXPECT_NE(word.glyphs.back().id, alone.glyphs.front().id) << "initial form, not isolated";
    }
    EXPECT_GT(system->fonts().faceCount(), facesAtStart);
    layer.shutdown();
}

// Mixed directions in the order a browser shows them: a Hebrew name with a
// Latin version number reads the number at the left, in its own order, and
// the Hebrew from right to left; an Arabic name with "v2" likewise.
TEST(TextShapingGlTest, MixedDirectionsAreInBrowserOrder) {
    text::TextSystem system;
    struct Case {
        std::string text;
        std::string number;  // the left-to-right run inside
    };
    const std::vector<Case> cases = {
        {"גרסה 2.5", "2.5"},
        {"لعبة v2", "v2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(text::TextShaper::startsRightToLeft(c.text));
        text::TextLayout layout;
        system.shaper().shapeLine(c.text, textPixels, true, layout);
        const std::size_t letters = (c.text.size() - c.number.size() - 1) / 2;  // two bytes each
        ASSERT_EQ(layout.glyphs.size(), letters + 1 + c.number.size())
            << "a glyph per letter, space and digit";
        // Visual order, left to right: the number's glyphs first with rising
        // clusters, then the space and the letters with falling ones.
        const std::size_t numberAt = c.text.size() - c.number.size();
        for (std::size_t i = 0; i < c.number.size(); ++i) {
            EXPECT_EQ(layout.glyphs[i].cluster, numberAt + i) << "glyph " << i;
        }
        for (std::size_t i = c.number.size() + 1; i < layout.glyphs.size(); ++i) {
            EXPECT_LT(layout.glyphs[i].cluster, layout.glyphs[i - 1].cluster) << "glyph " << i;
        }
        for (std::size_t i = 1; i < layout.glyphs.size(); ++i) {
            EXPECT_GT(layout.glyphs[i].x, layout.glyphs[i - 1].x);
        }
    }
}

// Wrapping follows the Unicode line-breaking rules: no line of Chinese or
// Japanese starts with "，" or "。", whatever the width; Thai breaks
// between words, not inside them.
TEST(TextShapingGlTest, LinesBreakByUnicodeRules) {
    text::TextSystem system;
    const std::string chinese = "你好，世界。我们的游戏，欢迎。";
    for (int characters = 2; characters <= 8; ++characters) {
        SCOPED_TRACE(characters);
        text::LayoutRequest request;
        request.pixels = textPixels;
        request.maxWidth = system.fonts().emPixels(textPixels) * static_cast<float>(characters) + 0.5f;
        request.maxLines = 0;
        request.wrap = true;
        request.ellipsis = false;
        const text::TextLayout layout = system.shaper().layout(chinese, request);
        ASSERT_GE(layout.lines.size(), 2u);
        std::size_t covered = 0;
        for (const text::LayoutLine& line : layout.lines) {
            const std::string start = chinese.substr(line.textStart, 3);
            EXPECT_NE(start, "，");
            EXPECT_NE(start, "。");
            EXPECT_EQ(line.textStart, covered) << "lines follow each other";
            covered = line.textEnd;
        }
        EXPECT_EQ(covered, chinese.size());
    }
    // Thai has no spaces; the dictionary finds the words.
    const std::string thai = "สวัสดีชาวโลก";
    const std::vector<std::size_t> breaks = text::lineBreaks(thai);
    EXPECT_GE(breaks.size(), 2u);
    EXPECT_NE(std::find(breaks.begin(), breaks.end(), std::string("สวัสดี").size()), breaks.end());
}

// A text drawn again, as every frame draws it, is neither shaped nor
// rendered again: the frame's drawing allocates nothing.
TEST(TextShapingGlTest, DrawingKeptTextsAllocatesNothing) {
    GlTestContext gl(frameWidth, frameHeight);
    ASSERT_TRUE(gl.ok()) << gl.error();
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    const std::vector<std::string> texts = {"مخبز الزنزانة v2", "שליח הניאון 2.5", "क्षितिज की यात्रा",
                                            "Tiny Tactics \U0001F468\u200D\U0001F469\u200D\U0001F467",
                                            "你好，世界。"};
    text::TextOptions twoLines;
    twoLines.maxLines = 2;
    twoLines.wrap = true;
    int counted = -1;
    for (int frame = 0; frame < 4; ++frame) {
        layer.beginFrame();
        ImDrawList* drawList = ImGui::GetForegroundDrawList();
        // The draw list's buffers grow in the first frames; then they keep
        // their size.
        allocations = 0;
        countAllocations = frame >= 2;
        for (const std::string& each : texts) {
            text::drawText(drawList, each, 0.0f, IM_COL32_WHITE, ImRect(ImVec2(4, 4), ImVec2(120, 60)),
                           twoLines);
        }
        countAllocations = false;
        counted = allocations;
        layer.endFrame();
    }
    EXPECT_EQ(counted, 0);
    EXPECT_EQ(text::TextSystem::current()->cachedLayouts(), texts.size());
    layer.shutdown();
}

// A layout says it left text out exactly when it did: what fits comes back
// whole (a header title with room to spare keeps its end), what does not
// ends in "..." or stops at its last line.
TEST(TextShapingGlTest, CutOnlyWhatDoesNotFit) {
    text::TextSystem system;
    const std::string title = "Game: مخبز الزنزانة v2";
    struct Case {
        const char* name;
        std::string text;
        float width;
        int maxLines;
        bool wrap;
        bool ellipsis;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"one line with room", title, 1000.0f, 1, false, true, false},
        {"one line too wide", title, 60.0f, 1, false, true, true},
        {"two lines that fit", "one two three four", 80.0f, 2, true, true, false},
        {"more than two lines", "one two three four five six seven eight", 80.0f, 2, true, true, true},
        {"more paragraphs than lines, no ellipsis", "a\nb\nc", 100.0f, 2, true, false, true},
        {"a long paragraph on its last line, no ellipsis", "one two three four five six", 60.0f, 1, true,
         false, true},
        {"every paragraph shown", "a\nb", 100.0f, 2, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        text::LayoutRequest request;
        request.pixels = 16;
        request.maxWidth = c.width;
        request.maxLines = c.maxLines;
        request.wrap = c.wrap;
        request.ellipsis = c.ellipsis;
        const text::TextLayout layout = system.shaper().layout(c.text, request);
        EXPECT_EQ(layout.cut, c.cut);
        EXPECT_LE(layout.lines.size(), static_cast<std::size_t>(c.maxLines));
        if (!c.cut) {
            EXPECT_EQ(layout.lines.back().textEnd, c.text.size());
        }
    }
}

namespace {

// The face of each cluster of a shaped line, by its first byte (-1 between).
std::vector<int> facesByByte(const text::TextLayout& layout, std::size_t size) {
    std::vector<int> faces(size, -1);
    for (const text::PlacedGlyph& glyph : layout.glyphs) {
        if (glyph.cluster < size) {
            faces[glyph.cluster] = glyph.face;
        }
    }
    return faces;
}

void expectSameAsHarfBuzz(text::FontLibrary& fonts, const text::TextLayout& layout, const std::string& text,
                          bool rtl, const char* language = nullptr) {
    const std::vector<ReferenceGlyph> reference =
        harfBuzzShape(fonts, text, facesByByte(layout, text.size()), rtl, textPixels, language);
    ASSERT_EQ(layout.glyphs.size(), reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) {
        EXPECT_EQ(layout.glyphs[i].id, reference[i].id) << "glyph " << i;
        EXPECT_EQ(layout.glyphs[i].cluster, reference[i].cluster) << "glyph " << i;
        EXPECT_NEAR(layout.glyphs[i].x, reference[i].x, 0.01f) << "glyph " << i;
    }
}

}  // namespace

// Han characters take the language of the kana or hangul beside them, else
// the locale's, else Simplified Chinese, and HarfBuzz is given it: 直 has a
// Japanese form and a Chinese one in the CJK faces the setup installs.
TEST(TextShapingGlTest, HanTakesTheFormsOfItsLanguage) {
    using text::CjkLanguage;
    struct LocaleCase {
        const char* locale;
        CjkLanguage language;
    };
    const LocaleCase locales[] = {
        {"ja_JP.UTF-8", CjkLanguage::Japanese},
        {"ko_KR.UTF-8", CjkLanguage::Korean},
        {"zh_CN.UTF-8", CjkLanguage::SimplifiedChinese},
        {"zh_TW.Big5", CjkLanguage::TraditionalChinese},
        {"zh-Hant-HK", CjkLanguage::TraditionalChinese},
        {"zh_HK.UTF-8", CjkLanguage::HongKongChinese},
        {"zh", CjkLanguage::SimplifiedChinese},
        {"en_US.UTF-8", CjkLanguage::None},
        {"C.UTF-8", CjkLanguage::None},
        {"jam_JM", CjkLanguage::None},
        {"", CjkLanguage::None},
    };
    for (const LocaleCase& c : locales) {
        EXPECT_EQ(text::cjkLanguageOfLocale(c.locale), c.language) << c.locale;
    }

    text::TextSystem system;
    struct Case {
        const char* name;
        std::string text;
        CjkLanguage locale;
        CjkLanguage language;  // what the text's Han is drawn in
    };
    const std::vector<Case> cases = {
        {"Han alone", "直接", CjkLanguage::None, CjkLanguage::SimplifiedChinese},
        {"kana beside it", "直す", CjkLanguage::None, CjkLanguage::Japanese},
        {"kana after Latin", "直 Tokyo とうきょう", CjkLanguage::SimplifiedChinese, CjkLanguage::Japanese},
        {"hangul beside it", "직접 直", CjkLanguage::None, CjkLanguage::Korean},
        {"a Japanese locale", "直接", CjkLanguage::Japanese, CjkLanguage::Japanese},
        {"a Taiwanese locale", "直接", CjkLanguage::TraditionalChinese, CjkLanguage::TraditionalChinese},
    };
    std::map<CjkLanguage, std::uint32_t> straight;  // the glyph of 直 in each language
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::cjkLanguageOf(c.text, c.locale), c.language);
        text::TextShaper shaper(system.fonts(), c.locale);
        text::TextLayout layout;
        shaper.shapeLine(c.text, textPixels, false, layout);
        const std::size_t at = c.text.find("直");
        const auto glyph = std::find_if(layout.glyphs.begin(), layout.glyphs.end(),
                                        [at](const text::PlacedGlyph& g) { return g.cluster == at; });
        ASSERT_NE(glyph, layout.glyphs.end());
        EXPECT_NE(glyph->id, 0u);
        // The same form as HarfBuzz gives 直 in that language, in the face
        // chosen for it.
        const std::string han = c.text.substr(at, std::string("直").size());
        text::TextLayout alone;
        text::TextShaper(system.fonts(), c.language).shapeLine(han, textPixels, false, alone);
        ASSERT_EQ(alone.glyphs.size(), 1u);
        EXPECT_EQ(alone.glyphs.front().id, glyph->id);
        EXPECT_EQ(alone.glyphs.front().face, glyph->face);
        expectSameAsHarfBuzz(system.fonts(), alone, han, false, text::bcp47Tag(c.language));
        const auto known = straight.find(c.language);
        if (known != straight.end()) {
            EXPECT_EQ(known->second, glyph->id) << "one form per language";
        }
        straight[c.language] = glyph->id;
    }
    EXPECT_NE(straight[CjkLanguage::Japanese], straight[CjkLanguage::SimplifiedChinese])
        << "the Japanese form of 直 is not the Chinese one";

    // With a CJK face as the UI font, its own glyphs take the language's
    // forms: HarfBuzz is given the language.
    text::TextLayout chinese;
    system.shaper().shapeLine("直接", textPixels, false, chinese);
    ASSERT_FALSE(chinese.glyphs.empty());
    const text::LoadedFace* cjkFace = system.fonts().face(chinese.glyphs.front().face);
    ASSERT_NE(cjkFace, nullptr);
    text::TextSystem cjkUi(cjkFace->path, static_cast<int>(cjkFace->face->face_index));
    std::map<CjkLanguage, std::uint32_t> own;
    for (const auto& [text, language] :
         {std::pair<std::string, CjkLanguage>{"直接", CjkLanguage::SimplifiedChinese},
          {"直す", CjkLanguage::Japanese}}) {
        SCOPED_TRACE(text);
        text::TextLayout layout;
        text::TextShaper(cjkUi.fonts(), CjkLanguage::None).shapeLine(text, textPixels, false, layout);
        ASSERT_FALSE(layout.glyphs.empty());
        EXPECT_EQ(layout.glyphs.front().face, 0u) << "the UI font";
        expectSameAsHarfBuzz(cjkUi.fonts(), layout, text, false, text::bcp47Tag(language));
        own[language] = layout.glyphs.front().id;
    }
    EXPECT_NE(own[CjkLanguage::Japanese], own[CjkLanguage::SimplifiedChinese])
        << "one face, the Japanese form for Japanese";
}

// Bold text (titles, headings) comes from bold faces: the UI font's own bold
// for Latin, each script's bold fallback, and a regular face drawn bolder
// where a script has no bold face; glyphs as HarfBuzz gives them from those
// faces, and more ink than the regular weight.
TEST(TextShapingGlTest, BoldTextIsShapedAndDrawnFromBoldFaces) {
    GlTestContext gl(frameWidth, frameHeight);
    ASSERT_TRUE(gl.ok()) << gl.error();
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    text::TextSystem* system = text::TextSystem::current();
    ASSERT_NE(system, nullptr);
    const std::string uiFamily = system->fonts().face(0)->family;
    struct Case {
        const char* name;
        std::string text;
        bool rtl;
        bool synthesised;  // no bold face has the script
    };
    const std::vector<Case> cases = {
        {"Latin, the UI font's bold", "Frostbite Falls", false, false},
        {"Arabic", "مخبز الزنزانة", true, false},
        {"Devanagari", "क्षितिज", false, false},
        {"Thai", "ผจญภัยในป่าลึก", false, false},
        {"Han", "直接", false, false},
        {"Hanunoo, only a regular face", "ᜠᜡᜢᜣ", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        text::TextLayout regular;
        text::TextLayout bold;
        system->shaper().shapeLine(c.text, textPixels, c.rtl, regular);
        system->shaper().shapeLine(c.text, textPixels, c.rtl, bold, text::FontWeight::Bold);
        ASSERT_FALSE(bold.glyphs.empty());
        const std::vector<int> regularFaces = facesByByte(regular, c.text.size());
        for (const text::PlacedGlyph& glyph : bold.glyphs) {
            if (c.text[glyph.cluster] == ' ') {
                continue;
            }
            const text::LoadedFace* face = system->fonts().face(glyph.face);
            ASSERT_NE(face, nullptr);
            EXPECT_NE(glyph.id, 0u) << "no .notdef box";
            EXPECT_NE(static_cast<int>(glyph.face), regularFaces[glyph.cluster]) << face->family;
            if (c.synthesised) {
                EXPECT_TRUE(face->emboldened) << face->path;
            } else {
                EXPECT_TRUE(face->bold && !face->emboldened) << face->path;
            }
        }
        if (c.name == cases.front().name) {
            EXPECT_EQ(system->fonts().face(bold.glyphs.front().face)->family, uiFamily);
        }
        expectSameAsHarfBuzz(system->fonts(), bold, c.text, c.rtl);

        text::TextOptions boldOptions;
        boldOptions.bold = true;
        const Ink regularInk = inkOf(drawAndRead(layer, c.text));
        const Ink boldInk = inkOf(drawAndRead(layer, c.text, boldOptions));
        EXPECT_GT(boldInk.lit, regularInk.lit * 11 / 10) << "bold strokes are thicker";
    }
    layer.shutdown();
}
