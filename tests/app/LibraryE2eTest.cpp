// A game installed, played, updated and uninstalled through the client's
// window against the demo service (fixture: ClientE2eFixture.h): its Linux
// build is a real archive holding a script that writes a marker file and
// waits until it is stopped. The client is restarted between steps; the
// library stays.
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
constexpr Control updateButton{"library.Update"};
constexpr Control uninstallButton{"library.Uninstall"};
constexpr Control confirmUninstall{"library.ConfirmUninstall"};
constexpr Control libraryButton{"Library"};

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

    // From the grid to the game's page, as a person gets there.
    void openGame() {
        const std::size_t mark = client->logSize();
        clickAt(searchField);
        settle();
        ASSERT_TRUE(desktop->type(kSearch));
        ASSERT_TRUE(desktop->key("Return"));
        ASSERT_TRUE(client->waitForLog("search=" + std::string(kSearch), 30s, mark));
        ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful (URL: " + apiBase +
                                           "/api/v1/public/games?page=1&page_size=20&search=",
                                       30s, mark));
        settle();
        ASSERT_NO_FATAL_FAILURE(clickAndExpect(firstCard, "/games/frostbite-falls"));
        ASSERT_TRUE(
            client->waitForLog("Request successful (URL: " + apiBase + "/api/v1/public/user/", 30s, mark));
        settle();
    }
};

TEST_F(LibraryE2eTest, InstallPlayStopUpdateUninstall) {
    startDemo();
    startClient();
    ASSERT_TRUE(client->waitForLog(gamesRequest, 30s));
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
    ASSERT_TRUE(client->waitForLog("Library::Library: 1 installed, 0 missing", 30s));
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
    ::kill(-second, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return ::kill(-second, 0) == -1 && errno == ESRCH; }));

    // A newer build is published: the page offers the update.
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
    ASSERT_NO_FATAL_FAILURE(openGame());
    shot("06-update-offered");

    // Update: the new build beside the old one, then the switch; the old
    // folder goes.
    ASSERT_NO_FATAL_FAILURE(clickAndExpect(
        updateButton, "Library::startUnpack: Installed pixelforge/frostbite-falls build b1703", 60s));
    EXPECT_TRUE(fs::is_regular_file(game / "b1703" / "bin" / "start.sh"));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(game / "b1702"); }));
    shot("07-updated");

    // The library page lists it; Back returns to the game.
    const std::size_t beforeLibrary = client->logSize();
    clickAt(libraryButton);
    shot("08-library-page");
    ASSERT_NO_FATAL_FAILURE(clickAndExpect(backButton, "/games/frostbite-falls"));
    ASSERT_TRUE(client->waitForLog("Request successful (URL: " + apiBase + "/api/v1/public/user/", 30s,
                                   beforeLibrary));
    settle();

    // Uninstall, after the confirmation.
    clickAt(uninstallButton);
    shot("09-confirm-uninstall");
    ASSERT_NO_FATAL_FAILURE(clickAndExpect(confirmUninstall, "Library::uninstall: Removing"));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(game / "b1703"); }));
    shot("10-uninstalled");

    // And after a restart the library is empty.
    ASSERT_TRUE(desktop->closeWindow());
    ASSERT_EQ(client->wait(20s), 0) << client->log();
    startClient();
    EXPECT_TRUE(client->waitForLog("Library::Library: 0 installed, 0 missing", 30s));
}
}  // namespace
