// The appearance file as the user may leave it, and the window's title.
#include "app/AppearanceSettings.h"
#include "app/WindowTitle.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Checks how the appearance file is read and saved, and how a page name becomes the window's
// title. Parsing is tried on text alone and then through a real file in a temporary folder; a
// value that cannot be used falls back to its default without spoiling the other one. The title
// tests are pure text in, text out, including the Latin-1 form of a title.
TEST(AppearanceSettingsTest, ReadsWhatFitsAndKeepsDefaultsForTheRest) {
    struct Case {
        std::string text;
        PaletteChoice palette;
        float zoom;
    };
    const Case cases[] = {
        {R"({"palette":"light","textZoom":1.25})", PaletteChoice::Light, 1.25f},
        {R"({"palette":"high-contrast","textZoom":2})", PaletteChoice::HighContrast, 2.0f},
        {R"({"palette":"dark"})", PaletteChoice::Dark, 1.0f},
        {R"({"palette":"Light","textZoom":"big"})", PaletteChoice::System, 1.0f},
        {R"({"palette":7,"textZoom":1e300})", PaletteChoice::System, 2.0f},
        {R"({"textZoom":-3})", PaletteChoice::System, 0.8f},
        {R"({"textZoom":1.3})", PaletteChoice::System, 1.25f},
        {R"([1,2,3])", PaletteChoice::System, 1.0f},
        {"not json", PaletteChoice::System, 1.0f},
        {"", PaletteChoice::System, 1.0f},
        // Larger than the bound: not read at all.
        {R"({"palette":"light","pad":")" + std::string(AppearanceSettings::maxFileBytes, 'x') + R"("})",
         PaletteChoice::System, 1.0f},
    };
    for (const Case& c : cases) {
        const Appearance appearance = AppearanceSettings::parse(c.text);
        EXPECT_EQ(appearance.palette, c.palette) << c.text.substr(0, 60);
        EXPECT_EQ(appearance.textZoom, c.zoom) << c.text.substr(0, 60);
    }
}

TEST(AppearanceSettingsTest, SavedAppearanceComesBackAndAnOversizedFileIsIgnored) {
    TempDir dir;
    // The test does not create the "config" folder, so save has to make it before it can write the
    // file.
    const auto file = dir.path() / "config" / "appearance.json";
    AppearanceSettings settings(file);
    EXPECT_EQ(settings.load().palette, PaletteChoice::System);  // nothing saved yet
    ASSERT_TRUE(settings.save(Appearance{PaletteChoice::HighContrast, 1.5f}));
    const Appearance loaded = settings.load();
    EXPECT_EQ(loaded.palette, PaletteChoice::HighContrast);
    EXPECT_EQ(loaded.textZoom, 1.5f);
    // The stream is a temporary, closed at the end of this statement, so load sees the whole file.
    // Its 19 bytes of JSON and 8192 spaces are still valid JSON, so getting System instead of
    // Light comes from the size and not from the syntax.
    std::ofstream(file, std::ios::trunc) << R"({"palette":"light"})" << std::string(8192, ' ');
    EXPECT_EQ(settings.load().palette, PaletteChoice::System);
}

TEST(AppearanceSettingsTest, WindowTitleFollowsThePage) {
    // Only "Game: " followed by a name is stripped; a bare "Game: " is kept whole, hence the two
    // spaces before the dash. Line breaks, tabs and the direction override U+202E become spaces,
    // and each broken byte becomes U+FFFD. A name of 120 letters stays whole, while 121 are cut to
    // 120 plus an ellipsis. One literal is split because the "e" of "evil" would otherwise be read
    // as part of the hex escape.
    const std::pair<std::string, std::string> cases[] = {
        {"Games", "Orbalune"},
        {"Orbalune", "Orbalune"},
        {"", "Orbalune"},
        {"Game: Dungeon Bakery", "Dungeon Bakery \xE2\x80\x94 Orbalune"},
        {"Game Overview", "Game Overview \xE2\x80\x94 Orbalune"},
        {"Game: ", "Game:  \xE2\x80\x94 Orbalune"},
        {"Changelog: Patch 2", "Changelog: Patch 2 \xE2\x80\x94 Orbalune"},
        {"Profile", "Profile \xE2\x80\x94 Orbalune"},
        // Names from the service: shown whole when short and clean.
        {"Game: \xE5\xA4\x9C\xE3\x81\xAE\xE6\xA3\xAE",
         "\xE5\xA4\x9C\xE3\x81\xAE\xE6\xA3\xAE \xE2\x80\x94 Orbalune"},
        {"Game: Two\nLines\tand\xE2\x80\xAE"
         "evil",
         "Two Lines and evil \xE2\x80\x94 Orbalune"},
        {"Game: Bad \xFF\xC3 bytes \xEF\xBF\xBD",
         "Bad \xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD \xE2\x80\x94 Orbalune"},
        {"Game: " + std::string(120, 'a'), std::string(120, 'a') + " \xE2\x80\x94 Orbalune"},
        {"Game: " + std::string(121, 'a'), std::string(120, 'a') + "\xE2\x80\xA6 \xE2\x80\x94 Orbalune"},
        {"Game: " + std::string(100000, 'a'), std::string(120, 'a') + "\xE2\x80\xA6 \xE2\x80\x94 Orbalune"},
    };
    for (const auto& [page, window] : cases) {
        EXPECT_EQ(windowTitleFor(page), window) << page.substr(0, 40);
    }
}

// WM_NAME is Latin-1 when the title fits it, else it is written as UTF-8.
TEST(AppearanceSettingsTest, WindowTitleInLatin1OnlyWhenItFits) {
    // The bytes stay empty when a title does not fit, but an empty title also gives empty bytes,
    // so callers must go by the flag. U+00FF, the last Latin-1 character, still fits as the single
    // byte FF. The long dash is U+2014, so a title with the " — Orbalune" ending does not fit, and
    // neither does malformed UTF-8.
    const struct {
        std::string title;
        bool fits;
        std::string bytes;
    } cases[] = {
        {"Orbalune", true, "Orbalune"},
        {"", true, ""},
        {"Caf\xC3\xA9 D\xC3\xA9j\xC3\xA0 Vu \xC3\xBF", true, "Caf\xE9 D\xE9j\xE0 Vu \xFF"},
        {"Starfall Odyssey \xE2\x80\x94 Orbalune", false, ""},
        {"\xD0\xA1\xD0\xB5\xD0\xB2", false, ""},
        {"\xF0\x9F\x9A\x80 Rocket", false, ""},
        {"bad \xFF", false, ""},
    };
    for (const auto& c : cases) {
        const Latin1Title latin1 = latin1Title(c.title);
        EXPECT_EQ(latin1.fits, c.fits) << c.title;
        EXPECT_EQ(latin1.bytes, c.bytes) << c.title;
    }
}

}  // namespace
