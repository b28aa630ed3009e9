// The look end to end (fixture: ClientE2eFixture.h): the games grid, a
// game's page, a changelog entry, the sign-in dialog and the downloads panel
// in the dark, light and high-contrast palettes, at content scales 1 and 2.
// One client run per scale: the palette is switched through the Appearance
// menu as a person would. The screenshots are kept for a person to look at
// side by side (<build>/e2e-screenshots/EveryScreenInEveryPalette/x1 and x2).
// The window's title is checked on the way.
#include "ClientE2eFixture.h"

using namespace std::chrono_literals;
using namespace e2e;

namespace {

struct LookCase {
    const char* factor;  // as the X11 scaling setting takes it
    const char* label;
};

void PrintTo(const LookCase& c, std::ostream* out) { *out << "scale " << c.factor; }

const LookCase lookCases[] = {{"1", "x1"}, {"2", "x2"}};
const char* const palettes[] = {"dark", "light", "high-contrast"};

}  // namespace

class LookE2eTest : public ClientE2eTest, public ::testing::WithParamInterface<LookCase> {
protected:
    void shot(const std::string& name) {
        settle();
        EXPECT_TRUE(desktop->screenshot(name, 0, 0, 1280, 800));
    }
    void back() {
        ASSERT_TRUE(desktop->key("Escape"));
        settle();
    }
};

TEST_P(LookE2eTest, EveryScreenInEveryPalette) {
    const LookCase& c = GetParam();
    startDemo();
    startClient(
        {{"SDL_VIDEO_X11_SCALING_FACTOR", c.factor}, {"XDG_CONFIG_HOME", (work.path() / "config").string()}});
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));
    ASSERT_TRUE(demo->waitForLog("GET /images/", 20s));
    const std::string game =
        "HttpClient::makeRequest: GET " + apiBase + "/api/v1/public/user/aurora/games/starfall-odyssey";
    for (const char* palette : palettes) {
        SCOPED_TRACE(palette);
        clickAt(Control{"Appearance"});
        settle();
        const std::string item = std::string("palette.") + palette;
        clickAt(Control{item.c_str()});
        shot(std::string(palette) + "-1-grid");
        const bool first = palette == palettes[0];
        if (first) {
            // The window's title follows the page, in the encodings window
            // managers and tools read: Latin-1 WM_NAME when it fits.
            EXPECT_EQ(desktop->property("WM_NAME"), "WM_NAME(STRING) = \"Orbalune\"\n");
            EXPECT_EQ(desktop->property("_NET_WM_NAME"), "_NET_WM_NAME(UTF8_STRING) = \"Orbalune\"\n");
        }

        clickAndExpect(firstCard, game + "\n");
        settle();
        clickAt(Control{"tab.Overview"});
        shot(std::string(palette) + "-2-game");
        if (first) {
            // The dash is no Latin-1 character: both are UTF-8.
            const std::string title = "\"Starfall Odyssey \xE2\x80\x94 Orbalune\"\n";
            EXPECT_EQ(desktop->property("_NET_WM_NAME"), "_NET_WM_NAME(UTF8_STRING) = " + title);
            EXPECT_EQ(desktop->property("WM_NAME"), "WM_NAME(UTF8_STRING) = " + title);
        }
        clickAt(changelogTab);
        settle();
        clickAndExpect(viewAllChangelog, game + "/changelog\n");
        settle();
        clickAndExpect(firstChangelogEntry, game + "/changelog/");
        ASSERT_TRUE(client->waitForLog("Request successful (URL: " + apiBase +
                                           "/api/v1/public/user/aurora/games/starfall-odyssey/changelog/",
                                       30s));
        shot(std::string(palette) + "-3-changelog-entry");
        back();
        back();
        back();

        clickAt(loginButton);
        settle();
        shot(std::string(palette) + "-4-sign-in");
        clickAt(Control{"Cancel"});
        settle();
        clickAt(downloadsButton);
        shot(std::string(palette) + "-5-downloads");
        clickAt(downloadsButton);
        settle();
    }
}

INSTANTIATE_TEST_SUITE_P(ContentScales, LookE2eTest, ::testing::ValuesIn(lookCases),
                         [](const ::testing::TestParamInfo<LookCase>& info) { return info.param.label; });
