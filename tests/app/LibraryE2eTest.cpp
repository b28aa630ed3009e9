// A game installed, played, updated and uninstalled through the client's
// window against the demo service (fixture: ClientE2eFixture.h): its Linux
// build is a real archive holding a script that writes a marker file and
// waits until it is stopped. The client is restarted between steps; the
// library stays, and so does a game left running. An asset pack is unpacked
// beside it, and the library page is driven by the keyboard alone.
#include "ClientE2eFixture.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <functional>

using namespace std::chrono_literals;
using namespace e2e;

namespace {

namespace fs = std::filesystem;

// The game the service holds a newer build back for, found by its name.
constexpr const char* kSearch = "Frostbite";
// The controls, by the names the client's layout log gives them.
constexpr Control installButton{"library.Install"};
constexpr Control playButton{"library.Play"};
constexpr Control stopButton{"library.Stop"};
constexpr Control uninstallButton{"library.Uninstall"};
constexpr Control confirmUninstall{"library.ConfirmUninstall"};
constexpr Control libraryButton{"Library"};
// Where the pointer rests while the keyboard drives: off the window.
constexpr Spot restingPointer{1300, 820};

class LibraryE2eTest : public ClientE2eTest {
protected:
    fs::path gamesFolder() const { return dataHome / "quorvex" / "orbalune" / "games"; }

    void shot(const std::string& name) {
        settle();
        EXPECT_TRUE(desktop->screenshot(name));
    }

    // Polls until the condition holds; false after thirty seconds.
    static bool waitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // A key, then the frame that shows what it did.
    void press(const std::string& key) {
        ASSERT_TRUE(desktop->key(key)) << key;
        settle();
    }
    void pressAndExpect(const std::string& key, const std::string& expect,
                        std::chrono::milliseconds timeout = 30s) {
        const std::size_t mark = client->logSize();
        ASSERT_TRUE(desktop->key(key)) << key;
        ASSERT_TRUE(client->waitForLog(expect, timeout, mark))
            << "after " << key << ", waiting for: " << expect;
        settle();
    }

    // From the grid to the game's page, as a person gets there.
    void openGame(const std::string& search = kSearch, const std::string& path = "/games/frostbite-falls") {
        const std::size_t mark = client->logSize();
        clickAt(searchField);
        settle();
        // What an earlier search left in the field goes.
        ASSERT_TRUE(desktop->key("ctrl+a"));
        ASSERT_TRUE(desktop->type(search));
        ASSERT_TRUE(desktop->key("Return"));
        ASSERT_TRUE(client->waitForLog("search=" + search, 30s, mark));
        ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful (URL: " + apiBase +
                                           "/api/v1/public/games?page=1&page_size=20&search=",
                                       30s, mark));
        settle();
        ASSERT_NO_FATAL_FAILURE(clickAndExpect(firstCard, path));
        ASSERT_TRUE(
            client->waitForLog("Request successful (URL: " + apiBase + "/api/v1/public/user/", 30s, mark));
        settle();
    }
};

TEST_F(LibraryE2eTest, InstallPlayStopUpdateUninstall) {
    startDemo();
    startClient();
    ASSERT_TRUE(client->waitForLog(gamesRequest, 30s));

    // An asset pack: "Unpack" puts its files in a folder of their own, with
    // Open folder and nothing to play.
    ASSERT_NO_FATAL_FAILURE(openGame("Low-Poly", "/games/low-poly-forest-pack"));
    shot("00-asset-page");
    std::size_t mark = client->logSize();
    ASSERT_NO_FATAL_FAILURE(clickAndExpect(installButton, "/low-poly-forest-pack build ", 60s));
    ASSERT_TRUE(client->waitForLog("Library::startUnpack: Installed ", 30s, mark)) << client->log();
    fs::path pack;
    for (const auto& owner : fs::directory_iterator(gamesFolder())) {
        for (const auto& build : fs::directory_iterator(owner.path() / "low-poly-forest-pack")) {
            pack = build.path();
        }
    }
    EXPECT_TRUE(fs::is_regular_file(pack / "models" / "tree-oak.obj")) << pack;
    EXPECT_TRUE(fs::is_regular_file(pack / "LICENSE.txt")) << pack;
    ASSERT_NO_FATAL_FAILURE(spotOf(Control{"library.OpenFolder"}));
    settle();
    EXPECT_FALSE(lastBoxOf(client->log(), "library.Play", mark)) << "an asset has nothing to play";
    // The downloads panel tells the install, not the archive it removed.
    clickAt(downloadsButton);
    ASSERT_TRUE(client->waitForLog(" StatusInstalled0 ", 30s, mark)) << client->log();
    EXPECT_FALSE(lastBoxOf(client->log(), "StatusSaved0", mark));
    shot("00-asset-unpacked-panel");
    press("Escape");

    clickAt(backButton);
    settle();
    ASSERT_NO_FATAL_FAILURE(openGame());
    shot("01-game-page");

    // Install: the archive downloads and is unpacked into its own folder.
    const fs::path game = gamesFolder() / "pixelforge" / "frostbite-falls";
    ASSERT_NO_FATAL_FAILURE(clickAndExpect(
        installButton, "Library::startUnpack: Installed pixelforge/frostbite-falls build b1702", 60s));
    EXPECT_TRUE(fs::is_regular_file(game / "b1702" / "orbalune.json"));
    EXPECT_TRUE(fs::is_regular_file(game / "b1702" / "bin" / "start.sh"));
    shot("02-installed");

    // A restart keeps the library.
    ASSERT_TRUE(desktop->closeWindow());
    ASSERT_EQ(client->wait(20s), 0) << client->log();
    startClient();
    ASSERT_TRUE(client->waitForLog("Library::Library: 2 installed, 0 missing", 30s));
    ASSERT_NO_FATAL_FAILURE(openGame());
    shot("03-installed-after-a-restart");

    // Play: the game's own orbalune.json names its program and the marker.
    const fs::path marker = game / "b1702" / "started.marker";
    clickAt(playButton);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(marker); })) << client->log();
    std::string line;
    std::getline(std::ifstream(marker), line);
    EXPECT_EQ(line.rfind("game 1.1.0 running as ", 0), 0u) << line;
    shot("04-running");
    const pid_t group = std::stoi(line.substr(line.rfind(' ') + 1));

    // Stop: SIGTERM to the game's process group; the whole group goes.
    ASSERT_NO_FATAL_FAILURE(clickAndExpect(
        stopButton, "GameLauncher::stop: Sent SIGTERM to process group " + std::to_string(group)));
    EXPECT_TRUE(waitUntil([&] { return ::kill(-group, 0) == -1 && errno == ESRCH; }));
    shot("05-stopped");

    // Closing the client leaves a running game running.
    fs::remove(marker);
    clickAt(playButton);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(marker); }));
    std::getline(std::ifstream(marker), line);
    const pid_t second = std::stoi(line.substr(line.rfind(' ') + 1));
    ASSERT_TRUE(desktop->closeWindow());
    ASSERT_EQ(client->wait(20s), 0) << client->log();
    EXPECT_EQ(::kill(-second, 0), 0);

    // The next run knows it: Running, and Stop ends it.
    startClient();
    ASSERT_TRUE(client->waitForLog("Library::Library: pixelforge/frostbite-falls is still running (process " +
                                       std::to_string(second) + ")",
                                   30s))
        << client->log();
    ASSERT_NO_FATAL_FAILURE(openGame());
    shot("05-running-after-a-restart");
    ASSERT_NO_FATAL_FAILURE(clickAndExpect(
        stopButton, "GameLauncher::stop: Sent SIGTERM to process group " + std::to_string(second)));
    EXPECT_TRUE(waitUntil([&] { return ::kill(-second, 0) == -1 && errno == ESRCH; }));
    ASSERT_NO_FATAL_FAILURE(spotOf(playButton));
    ASSERT_TRUE(desktop->closeWindow());
    ASSERT_EQ(client->wait(20s), 0) << client->log();

    // A newer build is published: the library page finds it without the
    // game's page (the pack's page is where the keyboard starts).
    {
        httplib::SSLClient control("localhost", demoPort);
        control.set_ca_cert_path(caFile());
        control.enable_server_certificate_verification(true);
        const auto answer =
            control.Post("/_demo/publish", {{"X-Demo-Control", controlToken()}}, "{}", "application/json");
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
    }
    startClient();
    ASSERT_NO_FATAL_FAILURE(openGame("Low-Poly", "/games/low-poly-forest-pack"));

    // From here the keyboard alone: Ctrl+Tab to the header bar, Tab to
    // "Library", Enter opens the library page with the focus on Back.
    ASSERT_TRUE(desktop->moveTo(restingPointer.x, restingPointer.y));
    press("ctrl+Tab");
    shot("07-header-focused");
    press("Tab");
    shot("07-library-focused");
    mark = client->logSize();
    pressAndExpect("Return", "LayoutRecord: LibraryPage: ");
    shot("08-library-page");

    // Update, from the service's answer to the page: Back, the pack's Open
    // folder and Uninstall, then the game's Play and Update.
    ASSERT_TRUE(client->waitForLog(" library.Update1 ", 30s, mark)) << "the library page offers the update";
    EXPECT_EQ(client->log().substr(0, mark).find("/user/pixelforge/games/frostbite-falls"), std::string::npos)
        << "the game's page stayed shut";
    EXPECT_NE(client->log().find("/user/pixelforge/games/frostbite-falls", mark), std::string::npos)
        << "the library page asked for the game";
    for (int i = 0; i < 4; ++i) {
        press("Tab");
    }
    shot("09-update-focused");
    pressAndExpect("Return", "Library::startUnpack: Installed pixelforge/frostbite-falls build b1703", 60s);
    EXPECT_TRUE(fs::is_regular_file(game / "b1703" / "bin" / "start.sh"));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(game / "b1702"); }));
    shot("10-updated");

    // Play and Stop with Space and Enter: the focus goes from Update to
    // Cancel while it installs, then to Play, and from Play to Stop and back.
    const fs::path newMarker = game / "b1703" / "started.marker";
    shot("11-play-focused");
    press("space");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(newMarker); })) << client->log();
    std::getline(std::ifstream(newMarker), line);
    EXPECT_EQ(line.rfind("game 1.2.0 running as ", 0), 0u) << line;
    const pid_t third = std::stoi(line.substr(line.rfind(' ') + 1));
    shot("12-running");
    pressAndExpect("Return", "GameLauncher::stop: Sent SIGTERM to process group " + std::to_string(third));
    EXPECT_TRUE(waitUntil([&] { return ::kill(-third, 0) == -1 && errno == ESRCH; }));
    shot("13-stopped");

    // Uninstall, confirmed in its dialog with Enter.
    press("Tab");
    shot("14-uninstall-focused");
    press("Return");
    shot("15-confirm-uninstall");
    pressAndExpect("Return", "Library::uninstall: Removing " + (game / "b1703").string());
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(game / "b1703"); }));
    shot("16-uninstalled");

    // And after a restart the library is empty.
    ASSERT_TRUE(desktop->closeWindow());
    ASSERT_EQ(client->wait(20s), 0) << client->log();
    startClient();
    EXPECT_TRUE(client->waitForLog("Library::Library: 1 installed, 0 missing", 30s))
        << "the asset pack stays";
}
}  // namespace
