// The client's main paths end to end (fixture: ClientE2eFixture.h).
#include "ClientE2eFixture.h"
#include "support/ScreenshotImage.h"
#include "support/TestPaths.h"
#include "ui/Theme.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace std::chrono_literals;
using namespace e2e;

TEST_F(ClientE2eTest, StartsAndShowsTheCatalogue) {
    startDemo();
    // The pointer rests at the display's centre, where the window opens
    // (centred) over a card.
    ASSERT_TRUE(desktop->moveToDisplayCentre());
    startClient();
    // The window has the application's icon though nothing is installed.
    EXPECT_NE(desktop->property("_NET_WM_ICON").find("Icon (64 x 64)"), std::string::npos)
        << desktop->property("_NET_WM_ICON").substr(0, 200);
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful (URL: " + apiBase +
                                       "/api/v1/public/games?page=1&page_size=20)",
                                   30s));
    const std::string log = client->log();
    EXPECT_TRUE(inOrder(log, {"AppIntegration::initializeComponents: Starting component initialization",
                              "AppIntegration::initializeComponents: Cache directory initialized",
                              "AppIntegration::initializeComponents: HTTP client initialized",
                              "AppIntegration::initializeComponents: HTTP worker initialized",
                              "AppIntegration::initializeComponents: WebSocket client initialized",
                              "AppIntegration::initializeComponents: Image cache initialized",
                              "AppIntegration::initializeComponents: Auth state initialized",
                              "AppIntegration::initializeComponents: Router initialized",
                              "AppIntegration::initializeComponents: Initial page initialized",
                              "AppIntegration::initializeComponents: All components initialized successfully",
                              gamesRequest}));
    // The thumbnails of the first page arrive in the disk cache: one file for
    // each image the service sent.
    const auto images = dataHome / "quorvex" / "orbalune" / "images";
    auto cached = [&] {
        std::ptrdiff_t files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(images)) {
            files += entry.is_regular_file() ? 1 : 0;
        }
        return files;
    };
    auto served = [&] {
        const std::string log = demo->log();
        std::ptrdiff_t count = 0;
        for (auto at = log.find("GET /images/"); at != std::string::npos;
             at = log.find("GET /images/", at + 1)) {
            ++count;
        }
        return count;
    };
    for (int i = 0; i < 100 && (served() < 15 || cached() < served()); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(served(), 15);
    EXPECT_EQ(cached(), served());
    settle();
    EXPECT_TRUE(desktop->screenshot("01-games-grid"));

    // No hover under the resting pointer until it moves, and none left
    // behind once it has gone: the card under it and the space its tooltip
    // takes look the same at rest as with the pointer away, and differ while
    // it hovers.
    int x = 0;
    int y = 0;
    ASSERT_TRUE(desktop->pointerInWindow(x, y));
    std::optional<Box> card;
    for (int i = 0; i < 20 && !card; ++i) {
        const std::optional<Box> box = lastBoxOf(client->log(), "card" + std::to_string(i));
        if (box && x >= box->left && x < box->right && y >= box->top && y < box->bottom) {
            card = box;
        }
    }
    ASSERT_TRUE(card) << "the pointer at " << x << "," << y << " rests over no card";
    const int right = std::min(1280, std::max(card->right, x + 420));
    const int bottom = std::min(800, std::max(card->bottom, y + 140));
    const auto shot = [&](const std::string& name) {
        EXPECT_TRUE(desktop->screenshot(name, card->left, card->top, right - card->left, bottom - card->top));
        return ScreenshotImage(shots + "/" + name + ".png");
    };
    const ScreenshotImage atRest = shot("02-pointer-at-rest");
    ASSERT_TRUE(desktop->moveTo(x + 4, y + 4));
    settle();
    const ScreenshotImage hovered = shot("03-pointer-moved");
    ASSERT_TRUE(desktop->moveOnDisplay(0, 0));
    ASSERT_TRUE(desktop->pointerInWindow(x, y));
    ASSERT_TRUE(x < 0 || y < 0) << "the pointer did not leave the window";
    settle();
    const ScreenshotImage away = shot("04-pointer-away");
    ASSERT_TRUE(atRest.valid() && hovered.valid() && away.valid());
    EXPECT_TRUE(atRest == away) << "a hover shows under the resting pointer or stays after it left";
    EXPECT_FALSE(atRest == hovered) << "no hover once the pointer moved";
}

TEST_F(ClientE2eTest, BrowsesTheCatalogue) {
    startDemo();
    startClient();
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));

    // Search: a click into the field and at once the name and Enter, 10 ms
    // a key, which ask for page 1 with the whole search.
    std::size_t mark = client->logSize();
    const Spot search = spotOf(searchField);
    ASSERT_TRUE(desktop->clickAndAutoType(search.x, search.y, "rocket\n"));
    ASSERT_TRUE(client->waitForLog("Query params: page=1, page_size=20, search=", 30s, mark));
    EXPECT_NE(client->log().find("Query params: page=1, page_size=20, search=rocket\n", mark),
              std::string::npos)
        << "a key typed right after the click was lost: "
        << client->log().substr(client->log().find("Query params: page=1, page_size=20, search=", mark), 60);
    settle();
    desktop->screenshot("02-search");

    // Clear the search again with Ctrl+A and Backspace at once after the
    // click, then filter by type "game".
    mark = client->logSize();
    ASSERT_TRUE(desktop->clickAndPress(search.x, search.y, {"ctrl+a", "BackSpace", "Return"}));
    ASSERT_TRUE(client->waitForLog("Query params: page=1, page_size=20", 30s, mark));
    ASSERT_TRUE(client->waitForLog("Query params: page=1, page_size=20\n", 5s, mark))
        << "Ctrl+A right after the click did not select the search";

    // Ctrl+= makes the text larger, Ctrl+0 sets it back: a card's text takes
    // its height less its width (the thumbnail is square and follows the
    // width, which a scroll bar may change).
    const auto cardText = [&](std::size_t from) {
        const std::optional<Box> card = lastBoxOf(client->log(), "card0", from);
        return card ? (card->bottom - card->top) - (card->right - card->left) : 0;
    };
    const int text = cardText(0);
    mark = client->logSize();
    ASSERT_TRUE(desktop->key("ctrl+equal"));
    ASSERT_TRUE(client->waitForLog("LayoutRecord: GamesListPage: ", 30s, mark));
    settle();
    EXPECT_GT(cardText(mark), text) << "Ctrl+= did not zoom in";
    mark = client->logSize();
    ASSERT_TRUE(desktop->key("ctrl+0"));
    ASSERT_TRUE(client->waitForLog("LayoutRecord: GamesListPage: ", 30s, mark));
    settle();
    EXPECT_EQ(cardText(mark), text) << "Ctrl+0 did not set the zoom back";
    clickAt(typeCombo);
    settle();
    desktop->screenshot("03-type-combo");
    clickAndExpect(typeGameItem, "Query params: page=1, page_size=20, type=game");
    settle();
    desktop->screenshot("04-filter-game");

    // Open the first card, look at its images and its changelog.
    const std::string game =
        "HttpClient::makeRequest: GET " + apiBase + "/api/v1/public/user/aurora/games/starfall-odyssey";
    clickAndExpect(firstCard, game + "\n");
    settle();
    desktop->screenshot("05-overview");
    // The tabs take a press and release that come together with the move
    // there, as a touchpad's tap sends them.
    const Spot images = spotOf(imagesTab);
    ASSERT_TRUE(desktop->tap(images.x, images.y));
    settle();
    clickAt(firstGalleryImage);
    settle();
    desktop->screenshot("06-full-size-image");
    const Spot changelog = spotOf(changelogTab);
    ASSERT_TRUE(desktop->tap(changelog.x, changelog.y));
    settle();
    desktop->screenshot("07-changelog-tab");
    clickAndExpect(viewAllChangelog, game + "/changelog\n");
    settle();
    desktop->screenshot("08-changelog");
    clickAndExpect(firstChangelogEntry, game + "/changelog/");
    settle();
    desktop->screenshot("09-changelog-detail");

    // Back twice: the changelog list and then the overview load again.
    clickAndExpect(backButton, game + "/changelog\n");
    settle();
    clickAndExpect(backButton, game + "\n");
    settle();
    desktop->screenshot("10-back-to-overview");

    // The overview's changelog tab, still shown, lists the newest entry
    // first, and a click opens that entry, not the whole changelog.
    httplib::SSLClient service("localhost", demoPort);
    service.set_ca_cert_path(caFile());
    service.enable_server_certificate_verification(true);
    const auto answer = service.Get("/api/v1/public/user/aurora/games/starfall-odyssey");
    ASSERT_TRUE(answer);
    const nlohmann::json entries = nlohmann::json::parse(answer->body)["data"]["changelog"];
    ASSERT_GE(entries.size(), 2u) << answer->body;
    std::string newest;
    std::string newestAt;
    for (const auto& entry : entries) {
        if (entry.value("created_at", "") > newestAt) {
            newestAt = entry.value("created_at", "");
            newest = entry.value("uid", "");
        }
    }
    EXPECT_NE(newest, entries[0].value("uid", "")) << "the service's own order puts the newest first";
    clickAndExpect(firstChangelogEntry, game + "/changelog/" + newest + "\n");
    settle();
    desktop->screenshot("11-newest-entry-from-the-tab");

    // Back to the grid; the game opened again is a new page, on Overview,
    // not on the Changelog tab used last, whose entries would lie right
    // under the tabs.
    clickAndExpect(backButton, game + "\n");
    settle();
    clickAndExpect(backButton, gamesRequest);
    settle();
    mark = client->logSize();
    clickAndExpect(firstCard, game + "\n");
    ASSERT_TRUE(client->waitForLog("LayoutRecord: GameOverviewPage: ", 30s, mark));
    settle();
    const std::string opened = client->log().substr(mark);
    const std::size_t last = opened.rfind("LayoutRecord: GameOverviewPage: ");
    const std::string layout = opened.substr(last, opened.find('\n', last) - last);
    EXPECT_NE(layout.find(" tab.Overview "), std::string::npos) << layout;
    EXPECT_EQ(layout.find(" entry0 "), std::string::npos) << layout;
    EXPECT_EQ(layout.find("ViewAllChangelog"), std::string::npos) << layout;
    desktop->screenshot("12-new-game-on-overview");

    // Escape closes the downloads panel and the page has the keyboard again:
    // the page looks as before the panel opened, and the next Escape is the
    // page's Back to the list.
    const Spot aside{640, 4};  // the header's empty top edge: nothing hovers
    ASSERT_TRUE(desktop->moveTo(aside.x, aside.y));
    settle();
    ASSERT_TRUE(desktop->screenshot("13-before-the-panel", 0, 0, 1280, 800));
    clickAt(downloadsButton);
    settle();
    ASSERT_TRUE(desktop->moveTo(aside.x, aside.y));
    settle();
    ASSERT_TRUE(desktop->screenshot("14-downloads-panel", 0, 0, 1280, 800));
    ASSERT_TRUE(desktop->key("Escape"));
    settle();
    ASSERT_TRUE(desktop->screenshot("15-panel-closed", 0, 0, 1280, 800));
    const ScreenshotImage before(shots + "/13-before-the-panel.png");
    const ScreenshotImage open(shots + "/14-downloads-panel.png");
    const ScreenshotImage closed(shots + "/15-panel-closed.png");
    ASSERT_TRUE(before.valid() && open.valid() && closed.valid());
    EXPECT_FALSE(open == before) << "the panel did not open";
    EXPECT_TRUE(closed == before) << "Escape left the panel open or went back";
    mark = client->logSize();
    ASSERT_TRUE(desktop->key("Escape"));
    ASSERT_TRUE(client->waitForLog(gamesRequest, 30s, mark)) << "the page did not take the keyboard back";
}

// Signed in with the keyboard as a password manager's auto-type does it (a key
// every 10 ms, no pause after Tab or before Enter): e-mail, Tab, password,
// Enter, then the code into the field the code step puts the keyboard in.
// After signing out, a wrong password first: the password field takes the
// keyboard again, and the right one typed at once signs in.
TEST_F(ClientE2eTest, SignsInWithAnEmailedCodeAndOut) {
    startDemo();
    startClient();
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));
    const std::string email = "code@orbalune.test";
    const std::string password = "code-demo-1";
    // Auto-types the line and returns the code the service then e-mailed.
    const auto credentialsToCode = [&](const std::string& line, Spot clickFirst) {
        const std::size_t demoMark = demo->logSize();
        EXPECT_TRUE(desktop->clickAndAutoType(clickFirst.x, clickFirst.y, line));
        EXPECT_TRUE(demo->waitForLog("MAIL to=" + email + " code=", 20s, demoMark))
            << "the e-mail address, the password or Enter did not arrive whole";
        std::smatch match;
        const std::string demoLog = demo->log().substr(demoMark);
        return std::regex_search(demoLog, match, std::regex("MAIL to=" + email + " code=([0-9A-Za-z]+)"))
                   ? match[1].str()
                   : std::string();
    };
    const auto codeToSignedIn = [&](const std::string& code) {
        const std::size_t avatarMark = demo->logSize();
        EXPECT_TRUE(desktop->autoType(code + "\n"));
        // Signed in: the header asks for the account's avatar.
        EXPECT_TRUE(demo->waitForLog("GET /images/avatar-cody", 20s, avatarMark))
            << "the code did not arrive";
    };
    const auto signOut = [&] {
        clickAt(userMenuArrow);
        settle();
        // Logout leaves one fresh games list, which loads page 1 again.
        clickAndExpect(logoutItem, gamesRequest);
        settle();
    };

    // Typed at once into the dialog the click on Login opens.
    const std::string code = credentialsToCode(email + "\t" + password + "\n", spotOf(loginButton));
    ASSERT_FALSE(code.empty());
    settle();
    desktop->screenshot("01-code-step");
    codeToSignedIn(code);
    ASSERT_FALSE(HasFailure());
    settle();
    desktop->screenshot("02-signed-in");

    clickAt(userMenuArrow);
    settle();
    desktop->screenshot("03-user-menu");
    clickAt(profileItem);
    settle();
    desktop->screenshot("04-profile");
    signOut();
    desktop->screenshot("05-signed-out");

    // A click beside the dialog, on a card of the dimmed page: no game
    // opens, and the e-mail field keeps the keyboard.
    clickAt(loginButton);
    settle();
    std::size_t mark = client->logSize();
    clickAt(firstCard);
    settle();
    desktop->screenshot("06-clicked-beside-the-dialog");
    EXPECT_EQ(client->log().find("HttpClient::makeRequest: GET " + apiBase + "/api/v1/public/user/", mark),
              std::string::npos)
        << "the click beside the dialog opened a game";
    mark = client->logSize();
    ASSERT_TRUE(desktop->autoType(email + "\twrong-password\n"));
    ASSERT_TRUE(client->waitForLog(
        "HttpClient::parseResponse: Status 401 (URL: " + apiBase + "/api/v1/public/login/email)", 30s, mark));
    settle();
    desktop->screenshot("07-wrong-password");
    // The error is drawn in the error colour, not as plain text.
    const std::optional<Box> error = lastBoxOf(client->log(), "Error", mark);
    ASSERT_TRUE(error) << "no error shown";
    ASSERT_TRUE(desktop->screenshot("08-error", error->left, error->top, error->right - error->left,
                                    error->bottom - error->top));
    const ScreenshotImage errorPixels(shots + "/08-error.png");
    ASSERT_TRUE(errorPixels.valid());
    const auto rgb = [](const ImVec4& colour) {
        return ScreenshotImage::Rgb{static_cast<std::uint8_t>(colour.x * 255.0f + 0.5f),
                                    static_cast<std::uint8_t>(colour.y * 255.0f + 0.5f),
                                    static_cast<std::uint8_t>(colour.z * 255.0f + 0.5f)};
    };
    const Palette& palette = Theme::palette(PaletteKind::Dark);
    EXPECT_GE(errorPixels.countNear(rgb(palette.error), 24), 20) << "the error is not in the error colour";
    EXPECT_EQ(errorPixels.countNear(rgb(palette.text), 24), 0) << "the error is drawn as plain text";
    // The password field took the keyboard back: the password typed at once
    // signs in.
    // This device now has the service's device token: no code step; signed
    // in, the client asks for the account's settings.
    const std::size_t settingsMark = client->logSize();
    ASSERT_TRUE(desktop->autoType(password + "\n"));
    ASSERT_TRUE(client->waitForLog(
        "HttpClient::parseResponse: Request successful (URL: " + apiBase + "/api/v1/private/settings)", 20s,
        settingsMark))
        << "the password did not arrive";
    settle();
    signOut();

    expectLogFreeOfSecrets({password, code});
}

// The browser sign-in through the channel; the test plays the browser by
// completing the sign-in page the service sent for this connection.
TEST_F(ClientE2eTest, SignsInThroughTheBrowser) {
    startDemo();
    startClient();
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));
    clickAt(loginButton);
    settle();
    clickAndExpect(browserSignInButton, "/portal/login?conn=");
    settle();
    desktop->screenshot("01-waiting-for-browser");

    std::smatch match;
    const std::string log = client->log();
    ASSERT_TRUE(std::regex_search(log, match, std::regex("/portal/login\\?conn=([A-Za-z0-9_-]+)")));
    httplib::SSLClient browser("localhost", demoPort);
    browser.set_ca_cert_path(caFile());
    browser.enable_server_certificate_verification(true);
    const std::size_t mark = demo->logSize();
    // An account without a time zone: the browser's sign-in sets it, as the
    // password's does.
    const auto page = browser.Get("/portal/login?conn=" + match[1].str() + "&account=code%40orbalune.test",
                                  {{"X-Demo-Control", controlToken()}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    // Signed in: the header asks for the account's avatar, the dialog closes.
    ASSERT_TRUE(demo->waitForLog("GET /images/avatar-cody", 30s, mark)) << client->log();
    EXPECT_TRUE(demo->waitForLog("POST /api/v1/private/account/timezone", 30s, mark))
        << "the browser's sign-in left the time zone unset";
    settle();
    desktop->screenshot("02-signed-in");
    expectLogFreeOfSecrets({});
}

TEST_F(ClientE2eTest, PagesRecoverWhenTheServiceComesBack) {
    startDemo();
    startClient();
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));
    stopDemo();

    // Next while the service is down: the grid shown stays under the error
    // and Retry, and page 2 comes by itself once the service is back.
    std::size_t mark = client->logSize();
    clickAndExpect(nextButton, "Connection failed");
    settle();
    desktop->screenshot("01-next-failed");
    const std::optional<Box> retry = lastBoxOf(client->log(), "Retry", mark);
    const std::optional<Box> card = lastBoxOf(client->log(), "card0", mark);
    ASSERT_TRUE(retry && card) << "the grid was not kept under the error";
    EXPECT_LT(retry->bottom, card->top);
    startDemo();
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful (URL: " + apiBase +
                                       "/api/v1/public/games?page=2&page_size=20)",
                                   30s, mark));
    settle();
    desktop->screenshot("02-next-recovered");
    stopDemo();

    clickAndExpect(firstCard, "Connection failed");
    settle();
    desktop->screenshot("03-error");
    // Retry is at the top of the page, under the title row.
    startDemo();
    clickAndExpect(overviewRetryButton, "HttpClient::parseResponse: Request successful");
    settle();
    desktop->screenshot("04-recovered");
    expectLogFreeOfSecrets({});
}

TEST_F(ClientE2eTest, SlowRouteKeepsTheWindowResponsive) {
    startDemo({"--fault", "/api/v1/public/games=delay:4000"});
    startClient();
    ASSERT_TRUE(client->waitForLog(gamesRequest, 30s));
    // While the request is pending the window still answers: the sign-in
    // dialog opens and draws.
    clickAt(loginButton);
    settle();
    desktop->screenshot("01-dialog-while-loading");
    EXPECT_EQ(client->log().find("HttpClient::parseResponse: Request successful"), std::string::npos)
        << "the slow answer arrived before the window was used";
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));
}

TEST_F(ClientE2eTest, ImageCutShortStaysPlaceholderAndTheClientGoesOn) {
    startDemo({"--fault", "/images/g01-thumb-256x256.png=short:100", "--fault",
               "/images/g02-thumb-256x256.png=truncate:100"});
    startClient();
    // Only the cards in view ask for their thumbnails: the last of them is
    // the fifteenth.
    ASSERT_TRUE(demo->waitForLog("GET /images/g15-thumb", 30s));
    settle();
    desktop->screenshot("01-placeholders");
    // The cut connection left nothing in the disk cache; the short but
    // complete answer is kept (and stays undecodable), like every other
    // image. The window still answers: a card opens its game.
    const auto images = dataHome / "quorvex" / "orbalune" / "images";
    auto requestedThumbnails = [&] {
        std::set<std::string> names;
        const std::string log = demo->log();
        const std::regex thumb("GET /images/(g[0-9]+-thumb)");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), thumb); it != std::sregex_iterator();
             ++it) {
            names.insert((*it)[1].str());
        }
        return static_cast<std::ptrdiff_t>(names.size());
    };
    auto cachedFiles = [&] {
        std::ptrdiff_t files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(images)) {
            files += entry.is_regular_file() && entry.path().extension() != ".part" ? 1 : 0;
        }
        return files;
    };
    for (int i = 0; i < 50 && cachedFiles() != requestedThumbnails() - 1; ++i) {
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(requestedThumbnails(), 15);
    EXPECT_EQ(cachedFiles(), requestedThumbnails() - 1);
    clickAndExpect(firstCard, "HttpClient::makeRequest: GET " + apiBase + "/api/v1/public/user/");
    EXPECT_TRUE(client->running());
}

TEST_F(ClientE2eTest, ClosingTheWindowShutsDownInOrder) {
    startDemo();
    startClient();
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));
    ASSERT_TRUE(desktop->closeWindow());
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_EQ(client->wait(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
    EXPECT_TRUE(inOrder(client->log(), {"SDL_AppQuit: Shutting down application (result: 1)",
                                        "WebSocketWorker::stop: Worker thread joined",
                                        "SDL_AppQuit: Application shutdown complete"}));
}

TEST_F(ClientE2eTest, StartFailsWhenTheDataFolderIsUnusable) {
    struct Case {
        const char* label;
        std::function<void(const std::filesystem::path&)> prepare;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"file named images",
         [](const std::filesystem::path& data) {
             std::filesystem::create_directories(data / "quorvex" / "orbalune");
             std::ofstream(data / "quorvex" / "orbalune" / "images") << "not a folder";
         },
         {"AppIntegration::initializeImageCache: Exception: ",
          "AppIntegration::initializeComponents: Image cache initialization failed",
          "AppIntegration::initialize: initializeComponents() failed",
          "SDL_AppInit: AppIntegration::initialize() failed"}},
        {"data folder cannot be created",
         [](const std::filesystem::path& data) {
             std::ofstream(data) << "a file where the folder should be";
         },
         {"AppIntegration::initializeCacheDirectory: getCacheDirectory() returned empty string",
          "AppIntegration::initializeComponents: Cache directory initialization failed",
          "SDL_AppInit: AppIntegration::initialize() failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir root;
        const auto data = root.path() / "data";
        c.prepare(data);
        ChildProcess failing(testsupport::clientBinary(), {}, {{"XDG_DATA_HOME", data.string()}, noLeakCheck},
                             (root.path() / "client.log").string());
        EXPECT_EQ(failing.wait(60s), 1) << failing.log();
        EXPECT_TRUE(inOrder(failing.log(), c.lines)) << failing.log();
    }
}

// The portal's pages in a real browser: a stand-in for xdg-open first on the
// client's PATH hands each URL the client opens to tests/browser's driver,
// which opens it in Chromium (headless, trusting the demo's CA through an NSS
// database of its own), fills the form by typing and presses its button.
class ClientBrowserE2eTest : public ClientE2eTest {
protected:
    void SetUp() override {
        ClientE2eTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        const char* modules = std::getenv("ORBALUNE_BROWSER_MODULES");
        if (modules == nullptr || !std::filesystem::exists(std::filesystem::path(modules) / "node_modules")) {
            GTEST_SKIP()
                << "the browser driver is not installed: tools/browser-driver.sh installs it and prints "
                   "the folder to put in ORBALUNE_BROWSER_MODULES (tools/test.sh does both)";
        }
        browserModules = modules;
        result = work.path() / "browser-result.jsonl";
        opened = work.path() / "browser-opened.txt";
    }

    ChildProcess::Environment browserEnvironment(const std::string& email, const std::string& password) {
        const char* path = std::getenv("PATH");
        return {{"PATH", testsupport::sourceDir() + "/tests/browser:" + (path != nullptr ? path : "")},
                {"ORBALUNE_BROWSER_MODULES", browserModules},
                {"ORBALUNE_BROWSER_CA", caFile()},
                {"ORBALUNE_BROWSER_EMAIL", email},
                {"ORBALUNE_BROWSER_PASSWORD", password},
                {"ORBALUNE_BROWSER_SHOTS", shots},
                {"ORBALUNE_BROWSER_RESULT", result.string()},
                {"ORBALUNE_BROWSER_OPENED", opened.string()},
                {"ORBALUNE_BROWSER_LOG", (work.path() / "browser.log").string()}};
    }

    // The driver's report of its next run; a browser that cannot start is a
    // failure here, with what it printed.
    nlohmann::json waitForBrowser(std::size_t runs, std::chrono::seconds timeout = 90s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(result);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
            if (lines.size() >= runs) {
                return nlohmann::json::parse(lines[runs - 1], nullptr, false);
            }
            std::this_thread::sleep_for(200ms);
        }
        std::ifstream log(work.path() / "browser.log");
        std::stringstream text;
        text << log.rdbuf();
        ADD_FAILURE() << "the browser driver did not finish; its log:\n" << text.str();
        return nullptr;
    }

    static void expectCleanRun(const nlohmann::json& run, const std::string& lastTitle) {
        ASSERT_TRUE(run.is_object());
        EXPECT_FALSE(run.contains("error")) << run.dump(2);
        EXPECT_TRUE(run["problems"].empty()) << run.dump(2);
        ASSERT_FALSE(run["pages"].empty());
        EXPECT_EQ(run["pages"].back()["title"], lastTitle) << run.dump(2);
    }

    std::string browserModules;
    std::filesystem::path result;
    std::filesystem::path opened;
};

TEST_F(ClientBrowserE2eTest, SignsInThroughARealBrowser) {
    startDemo();
    startClient(browserEnvironment("direct@orbalune.test", "direct-demo-1"));
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));
    clickAt(loginButton);
    settle();
    const std::size_t mark = demo->logSize();
    clickAndExpect(browserSignInButton, "/portal/login?conn=");
    desktop->screenshot("01-waiting-for-browser");

    expectCleanRun(waitForBrowser(1), "You are signed in - Orbalune");
    // Signed in: the header asks for the account's avatar.
    ASSERT_TRUE(demo->waitForLog("GET /images/avatar-dana", 30s, mark)) << client->log();
    settle();
    desktop->screenshot("02-signed-in");
    expectLogFreeOfSecrets({"direct-demo-1"});
}

TEST_F(ClientBrowserE2eTest, FinishesAGateInARealBrowser) {
    startDemo();
    const std::string email = "legal@orbalune.test";
    const std::string password = "legal-demo-1";
    startClient(browserEnvironment(email, password));
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));

    int attempt = 0;
    auto signIn = [&] {
        // The second time the field holds the address already: it is
        // replaced, once the click has made the field the one typed into (a
        // Ctrl+A right after the click was lost in 3 of 15 runs on a busy
        // machine, and the address typed into the old one).
        clickAt(emailField);
        settle();
        ASSERT_TRUE(desktop->key("ctrl+a"));
        ASSERT_TRUE(desktop->type(email));
        clickAt(passwordField);
        settle();
        ASSERT_TRUE(desktop->type(password));
        settle();
        // What was typed, should the service refuse it.
        desktop->screenshot(std::string(attempt++ == 0 ? "00" : "01b") + "-credentials-typed");
        clickAndExpect(signInButton, "HttpClient::postJson: POST " + apiBase + "/api/v1/public/login/email");
    };
    clickAt(loginButton);
    settle();
    signIn();
    // The gate: the client opens the portal's finishing page in the browser,
    // where the person signs in and clears it.
    expectCleanRun(waitForBrowser(1), "All done - Orbalune");
    settle();
    desktop->screenshot("01-gate-finished-in-browser");

    clickAt(gateSignInAgainButton);
    settle();
    const std::size_t mark = demo->logSize();
    signIn();
    ASSERT_TRUE(demo->waitForLog("POST /api/v1/public/login/email 200", 30s, mark)) << demo->log();
    settle();
    desktop->screenshot("02-signed-in-after-gate");
    std::ifstream urls(opened);
    std::string first;
    std::getline(urls, first);
    EXPECT_EQ(first, "https://" + portalHost + "/account/finish");
    expectLogFreeOfSecrets({password});
}
