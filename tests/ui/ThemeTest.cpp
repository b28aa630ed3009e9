// The palettes' contrast, the text zoom's steps, the palette choice, the
// avatar's initials and the weight of each text role.
#include "ui/Avatar.h"
#include "ui/Theme.h"

#include "support/UiHarness.h"
#include "text/TextDraw.h"
#include "text/TextSystem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

TEST(ThemeTest, ContrastRatioFollowsTheWcagFormula) {
    struct Case {
        ImVec4 foreground;
        ImVec4 background;
        float ratio;
    };
    const Case cases[] = {
        {ImVec4(0, 0, 0, 1), ImVec4(1, 1, 1, 1), 21.0f},
        {ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 1), 21.0f},
        {ImVec4(0.5f, 0.5f, 0.5f, 1), ImVec4(0.5f, 0.5f, 0.5f, 1), 1.0f},
        // #777777 on white, the classic just-fails-AA grey.
        {ImVec4(0x77 / 255.0f, 0x77 / 255.0f, 0x77 / 255.0f, 1), ImVec4(1, 1, 1, 1), 4.48f},
        // Pure red on white; a half-transparent black on white is a mid grey.
        {ImVec4(1, 0, 0, 1), ImVec4(1, 1, 1, 1), 4.0f},
        {ImVec4(0, 0, 0, 0.5f), ImVec4(1, 1, 1, 1), 3.98f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(contrastRatio(c.foreground, c.background), c.ratio, 0.02f);
    }
}

// Every text the client draws on every background it draws it on, in every
// palette, meets AA (4.5:1 for text, 3:1 for focus rings, outlines and the
// selected tab's mark); the high-contrast palette meets AAA (7:1) for its
// text.
TEST(ThemeTest, EveryTextMeetsItsContrastInEveryPalette) {
    for (PaletteKind kind : {PaletteKind::Dark, PaletteKind::Light, PaletteKind::HighContrast}) {
        const std::vector<ColourPair> pairs = Theme::textPairs(kind);
        ASSERT_GT(pairs.size(), 40u);
        for (const ColourPair& pair : pairs) {
            const float ratio = contrastRatio(pair.foreground, pair.background);
            const float least = kind == PaletteKind::HighContrast && pair.least > 3.0f ? 7.0f : pair.least;
            EXPECT_GE(ratio, least) << Theme::name(kind) << ": " << pair.name;
        }
    }
}

// On the black page of high contrast a card's fill is black too: only its
// outline shows where it is (and the contrast test above holds it to 3:1
// against the page and the focus ring).
TEST(ThemeTest, HighContrastCardsAreOutlined) {
    const Palette& p = Theme::palette(PaletteKind::HighContrast);
    EXPECT_LT(contrastRatio(p.surface, p.page), 3.0f);
    EXPECT_EQ(p.cardOutline.w, 1.0f);
}

TEST(ThemeTest, TextZoomStaysOnItsSteps) {
    Theme theme;
    EXPECT_EQ(theme.textZoom(), 1.0f);
    for (int i = 0; i < 20; ++i) {
        theme.zoomIn();
    }
    EXPECT_EQ(theme.textZoom(), 2.0f);
    for (int i = 0; i < 20; ++i) {
        theme.zoomOut();
    }
    EXPECT_EQ(theme.textZoom(), 0.8f);
    theme.resetZoom();
    EXPECT_EQ(theme.textZoom(), 1.0f);
    // Values from a settings file land on the nearest step.
    const std::pair<float, float> cases[] = {
        {1.3f, 1.25f},
        {0.0f, 0.8f},
        {-5.0f, 0.8f},
        {1e30f, 2.0f},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
        {std::numeric_limits<float>::infinity(), 1.0f},
    };
    for (const auto& [given, expected] : cases) {
        theme.setTextZoom(given);
        EXPECT_EQ(theme.textZoom(), expected) << given;
    }
}

TEST(ThemeTest, SystemChoiceFollowsTheDesktopAndOthersDoNot) {
    Theme theme;
    EXPECT_EQ(theme.kind(), PaletteKind::Dark);  // nothing answered yet
    const unsigned before = theme.revision();
    theme.setDesktopPreference(PaletteKind::Light);
    EXPECT_EQ(theme.kind(), PaletteKind::Light);
    EXPECT_NE(theme.revision(), before);
    theme.setChoice(PaletteChoice::HighContrast);
    const unsigned chosen = theme.revision();
    theme.setDesktopPreference(PaletteKind::Dark);
    EXPECT_EQ(theme.kind(), PaletteKind::HighContrast);
    EXPECT_EQ(theme.revision(), chosen);  // nothing to redraw
}

TEST(ThemeTest, AvatarInitialsFromAnyName) {
    const std::pair<std::string, std::string> cases[] = {
        {"Ada Lovelace", "AL"},
        {"ada", "A"},
        {"  grace   brewster murray hopper ", "GH"},
        {"\xC3\x89lodie Durand",
         "\xC3\x89"
         "D"},  // Élodie: a two-byte initial
        {"\xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E", "\xE5\xB1\xB1\xE5\xA4\xAA"},  // 山田 太郎
        {"(Ada) [Byron]", "AB"},
        {"", "?"},
        {"   ", "?"},
        {"!!! ???", "?"},
        {"\xFF\xFE broken", "B"},               // bytes that start no character
        {"\xE5\xB1", "?"},                      // a character cut short
        {std::string(300, 'x') + " Zed", "X"},  // only the first 256 bytes count
    };
    for (const auto& [name, initials] : cases) {
        EXPECT_EQ(avatarInitials(name), initials) << name;
    }
    EXPECT_EQ(avatarSeed("Ada Lovelace"), avatarSeed("Ada Lovelace"));
    EXPECT_NE(avatarSeed("Ada Lovelace"), avatarSeed("Ada Lovelacf"));
}

}  // namespace

namespace {

// The roles drawn in the heading weight (titles, headings, the badge) shape
// their service text bold too, as ImGui's heading font draws their labels.
TEST(ThemeTest, HeadingRolesShapeTheirTextBold) {
    UiHarness harness;
    text::TextSystem system;
    system.install();
    struct Case {
        TextRole role;
        bool bold;
    };
    const Case cases[] = {{TextRole::PageTitle, true}, {TextRole::SectionHeading, true},
                          {TextRole::CardTitle, true}, {TextRole::Badge, true},
                          {TextRole::Body, false},     {TextRole::Secondary, false}};
    const std::string name = "Frostbite Falls مخبز";
    harness.drive([&](float) {
        for (const Case& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.role));
            const float size = Theme::active().text(c.role).size;
            themed::pushText(c.role);
            EXPECT_EQ(system.weight(), c.bold ? text::FontWeight::Bold : text::FontWeight::Regular);
            const float inRole = text::measureText(name, size, 0.0f).x;
            themed::popText();
            EXPECT_EQ(system.weight(), text::FontWeight::Regular) << "popped with the role";
            text::TextOptions bold;
            bold.bold = true;
            const float regularWidth = text::measureText(name, size, 0.0f).x;
            EXPECT_FLOAT_EQ(inRole, c.bold ? text::measureText(name, size, 0.0f, bold).x : regularWidth);
            if (c.bold) {
                EXPECT_GT(inRole, regularWidth) << "bold glyphs are wider";
            }
        }
    });
    harness.frame();
    text::TextSystem::uninstall();
}

}  // namespace
