// The appearance file as the user may leave it, and the window's title.
#include "app/AppearanceSettings.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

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
    const auto file = dir.path() / "config" / "appearance.json";
    AppearanceSettings settings(file);
    EXPECT_EQ(settings.load().palette, PaletteChoice::System);  // nothing saved yet
    ASSERT_TRUE(settings.save(Appearance{PaletteChoice::HighContrast, 1.5f}));
    const Appearance loaded = settings.load();
    EXPECT_EQ(loaded.palette, PaletteChoice::HighContrast);
    EXPECT_EQ(loaded.textZoom, 1.5f);
    std::ofstream(file, std::ios::trunc) << R"({"palette":"light"})" << std::string(8192, ' ');
    EXPECT_EQ(settings.load().palette, PaletteChoice::System);
}

TEST(AppearanceSettingsTest, WindowTitleFollowsThePage) {
    const std::pair<std::string, std::string> cases[] = {
        {"Games", "Orbalune"},
        {"Orbalune", "Orbalune"},
        {"", "Orbalune"},
        {"Game: Dungeon Bakery", "Dungeon Bakery \xE2\x80\x94 Orbalune"},
        {"Game Overview", "Game Overview \xE2\x80\x94 Orbalune"},
        {"Game: ", "Game:  \xE2\x80\x94 Orbalune"},
        {"Changelog: Patch 2", "Changelog: Patch 2 \xE2\x80\x94 Orbalune"},
        {"Profile", "Profile \xE2\x80\x94 Orbalune"},
    };
    for (const auto& [page, window] : cases) {
        EXPECT_EQ(windowTitleFor(page), window) << page;
    }
}

}  // namespace
