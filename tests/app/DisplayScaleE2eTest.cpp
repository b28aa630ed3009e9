// The header at the display's content scales, end to end: the client under
// X11 told to scale its content, signed in as an account with a 60-character
// name. The positions come from the header's own layout line in the debug log
// (fixture: ClientE2eFixture.h); the header is kept as a screenshot at each
// scale.
#include "ClientE2eFixture.h"

#include <fstream>
#include <map>
#include <regex>

using namespace std::chrono_literals;
using namespace e2e;

namespace {

// One "Header::render: Layout ..." line.
struct HeaderLayout {
    float scale = 0.0f;
    int width = 0, height = 0;
    std::map<std::string, Box> items;
};

std::optional<HeaderLayout> lastLayout(const std::string& log) {
    static const std::regex line(R"(Header::render: Layout at scale ([0-9.]+): bar (\d+)x(\d+); ([^\n]*))");
    static const std::regex item(R"((\w+) (-?\d+),(-?\d+)-(-?\d+),(-?\d+))");
    std::optional<HeaderLayout> last;
    for (std::sregex_iterator at(log.begin(), log.end(), line), end; at != end; ++at) {
        HeaderLayout layout;
        layout.scale = std::stof((*at)[1]);
        layout.width = std::stoi((*at)[2]);
        layout.height = std::stoi((*at)[3]);
        const std::string items = (*at)[4];
        for (std::sregex_iterator i(items.begin(), items.end(), item); i != end; ++i) {
            layout.items[(*i)[1]] =
                Box{std::stoi((*i)[2]), std::stoi((*i)[3]), std::stoi((*i)[4]), std::stoi((*i)[5])};
        }
        last = layout;
    }
    return last;
}

struct ScaleCase {
    const char* factor;  // as the X11 scaling setting takes it
    float scale;
    const char* label;
};

void PrintTo(const ScaleCase& c, std::ostream* out) { *out << "scale " << c.factor; }

const ScaleCase scaleCases[] = {{"1", 1.0f, "x1"}, {"1.5", 1.5f, "x1_5"}, {"2", 2.0f, "x2"}};

const std::string email = "longname@orbalune.test";
const std::string password = "longname-demo-1";

}  // namespace

class DisplayScaleE2eTest : public ClientE2eTest {
protected:
    // A configuration folder of the test's own: the window opens at its
    // default size (or the one given), not where another run left it.
    void startScaledClient(const char* factor, std::optional<Spot> windowSize = std::nullopt) {
        const auto config = work.path() / "config";
        if (windowSize) {
            std::filesystem::create_directories(config / "orbalune");
            std::ofstream(config / "orbalune" / "window.json")
                << R"({"width":)" << windowSize->x << R"(,"height":)" << windowSize->y << "}";
        }
        startClient({{"SDL_VIDEO_X11_SCALING_FACTOR", factor},
                     {"SDL_LOGGING", "app=debug"},
                     {"XDG_CONFIG_HOME", config.string()}});
    }

    // Waits until the header has logged a layout with `item` after `mark`.
    HeaderLayout waitForLayout(const std::string& item, std::size_t mark) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto layout = lastLayout(client->log().substr(mark));
            if (layout && layout->items.count(item) != 0 &&
                layout->items.at(item).right > layout->items.at(item).left) {
                return *layout;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no header layout with " << item << " was logged";
        return HeaderLayout{};
    }

    // The first of `lines` the client logs after `mark`; "" when none comes.
    std::string waitForAnyLog(const std::vector<std::string>& lines, std::size_t mark) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string log = client->log().substr(mark);
            for (const auto& line : lines) {
                if (log.find(line) != std::string::npos) {
                    return line;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return "";
    }

    // Each item lies wholly inside the window's width and the bar's height.
    static void expectInsideTheBar(const HeaderLayout& layout, const std::vector<std::string>& names) {
        for (const auto& name : names) {
            ASSERT_EQ(layout.items.count(name), 1u) << name;
            const Box& box = layout.items.at(name);
            EXPECT_GE(box.left, 0) << name;
            EXPECT_GE(box.top, 0) << name;
            EXPECT_LE(box.right, layout.width) << name;
            EXPECT_LE(box.bottom, layout.height) << name;
            EXPECT_LT(box.left, box.right) << name;
            EXPECT_LT(box.top, box.bottom) << name;
        }
    }

    // The title keeps clear of the items at its left and right.
    static void expectTitleBetween(const HeaderLayout& layout, const std::string& left,
                                   const std::string& right) {
        ASSERT_EQ(layout.items.count("title"), 1u);
        const Box& title = layout.items.at("title");
        EXPECT_GE(title.left, layout.items.at(left).right);
        EXPECT_LE(title.right, layout.items.at(right).left);
    }
};

class HeaderScaleE2eTest : public DisplayScaleE2eTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(HeaderScaleE2eTest, HeaderFitsWithALongNameAndItsMenuIsReachable) {
    const ScaleCase& c = GetParam();
    startDemo();
    startScaledClient(c.factor);
    ASSERT_TRUE(client->waitForLog(gamesRequest, 30s));

    const HeaderLayout signedOut = waitForLayout("Login", 0);
    EXPECT_NEAR(signedOut.scale, c.scale, 0.01f);
    EXPECT_EQ(signedOut.width, 1280);
    expectInsideTheBar(signedOut, {"Downloads", "title", "Login"});
    expectTitleBetween(signedOut, "Downloads", "Login");
    settle();
    EXPECT_TRUE(desktop->screenshot("01-header-signed-out", 0, 0, signedOut.width, signedOut.height));
    EXPECT_TRUE(desktop->screenshot("02-games-grid", 0, 0, 1280, 800));

    // The dialog opens with the e-mail field focused; Enter in the password
    // field signs in. "Login" again brings the dialog back with the e-mail
    // field focused: a second try when keys typed under load went astray.
    const std::size_t demoMark = demo->logSize();
    std::size_t mark = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        clickAt(signedOut.items.at("Login").centre());
        settle();
        EXPECT_TRUE(desktop->screenshot("03-sign-in-dialog", 0, 0, 1280, 800));
        ASSERT_TRUE(desktop->key("ctrl+a"));
        ASSERT_TRUE(desktop->type(email));
        ASSERT_TRUE(desktop->key("Tab"));
        ASSERT_TRUE(desktop->key("ctrl+a"));
        ASSERT_TRUE(desktop->type(password));
        EXPECT_TRUE(desktop->screenshot("04-credentials", 0, 0, 1280, 800));
        mark = client->logSize();
        ASSERT_TRUE(desktop->key("Return"));
        const std::string answered = waitForAnyLog(
            {"Request successful (URL: " + apiBase + "/api/v1/public/login/email)", "HTTP error 401"}, mark);
        ASSERT_FALSE(answered.empty()) << "no answer to the sign-in";
        if (answered.rfind("Request successful", 0) == 0) {
            break;
        }
        std::cerr << "sign-in refused (attempt " << attempt + 1 << "); typing again\n";
    }
    ASSERT_TRUE(demo->waitForLog("GET /images/avatar-maxi", 20s, demoMark));
    settle();

    const HeaderLayout signedIn = waitForLayout("name", mark);
    EXPECT_NEAR(signedIn.scale, c.scale, 0.01f);
    expectInsideTheBar(signedIn, {"Downloads", "title", "avatar", "name", "arrow"});
    expectTitleBetween(signedIn, "Downloads", "avatar");
    EXPECT_LE(signedIn.items.at("avatar").right, signedIn.items.at("name").left);
    EXPECT_LE(signedIn.items.at("name").right, signedIn.items.at("arrow").left);
    EXPECT_NEAR(signedIn.items.at("avatar").right - signedIn.items.at("avatar").left, 32.0f * c.scale, 1.0f);
    EXPECT_TRUE(desktop->screenshot("05-header-signed-in", 0, 0, signedIn.width, signedIn.height));

    // The arrow opens the menu below the bar, its right edge under the
    // arrow's; "Logout" is its second row of text.
    clickAt(signedIn.items.at("arrow").centre());
    settle();
    const int line = signedIn.items.at("name").bottom - signedIn.items.at("name").top;
    EXPECT_TRUE(desktop->screenshot("06-user-menu", 0, 0, signedIn.width, signedIn.height + 4 * line));
    const std::size_t logoutMark = client->logSize();
    clickAndExpect(logoutItem, gamesRequest);
    expectInsideTheBar(waitForLayout("Login", logoutMark), {"Login"});
    expectLogFreeOfSecrets({password});
}

INSTANTIATE_TEST_SUITE_P(ContentScales, HeaderScaleE2eTest, ::testing::ValuesIn(scaleCases),
                         [](const ::testing::TestParamInfo<ScaleCase>& info) { return info.param.label; });

// The pages at a large content scale and in the smallest window: the games
// grid, the downloads panel, a game's overview and the sign-in dialog, kept as
// screenshots for a person to look at; the header's items stay inside.
struct WindowCase {
    const char* factor;
    float scale;
    Spot size;
    const char* label;
};

void PrintTo(const WindowCase& c, std::ostream* out) {
    *out << "scale " << c.factor << ", " << c.size.x << "x" << c.size.y;
}

const WindowCase windowCases[] = {{"1", 1.0f, {800, 500}, "x1_800x500"},
                                  {"2", 2.0f, {1280, 800}, "x2_1280x800"},
                                  {"2", 2.0f, {800, 500}, "x2_800x500"}};

class PagesScaleE2eTest : public DisplayScaleE2eTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(PagesScaleE2eTest, PagesAndPanelsFitTheWindow) {
    const WindowCase& c = GetParam();
    startDemo();
    startScaledClient(c.factor, c.size);
    ASSERT_TRUE(client->waitForLog(gamesRequest, 30s));
    const HeaderLayout header = waitForLayout("Login", 0);
    EXPECT_EQ(header.width, c.size.x);
    expectInsideTheBar(header, {"Downloads", "title", "Login"});
    expectTitleBetween(header, "Downloads", "Login");
    ASSERT_TRUE(demo->waitForLog("GET /images/", 20s));
    settle();
    const Spot whole{c.size.x, c.size.y};
    EXPECT_TRUE(desktop->screenshot("01-games-grid", 0, 0, whole.x, whole.y));

    clickAt(header.items.at("Downloads").centre());
    settle();
    EXPECT_TRUE(desktop->screenshot("02-downloads-panel", 0, 0, whole.x, whole.y));
    clickAt(header.items.at("Downloads").centre());

    const std::size_t demoMark = demo->logSize();
    clickAndExpect(firstCard, "HttpClient::makeRequest: GET " + apiBase +
                                  "/api/v1/public/user/aurora/games/starfall-odyssey");
    ASSERT_TRUE(demo->waitForLog("GET /images/", 20s, demoMark));
    settle();
    EXPECT_TRUE(desktop->screenshot("03-overview", 0, 0, whole.x, whole.y));

    clickAt(header.items.at("Login").centre());
    settle();
    EXPECT_TRUE(desktop->screenshot("04-sign-in-dialog", 0, 0, whole.x, whole.y));
}

INSTANTIATE_TEST_SUITE_P(Windows, PagesScaleE2eTest, ::testing::ValuesIn(windowCases),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.label; });
