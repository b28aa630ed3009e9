// The client under a real Wayland compositor, Debian's weston with its
// pixman renderer (fixture: ClientE2eFixture.h). Its window must carry a
// title bar with buttons: without libdecor's plugin a desktop that leaves
// decorations to its clients (GNOME) shows a window nobody can move, resize
// or close with the mouse. Screenshots are weston's own (weston-screenshooter,
// which weston allows with --debug).
//
// Weston's headless backend has no input devices, so it shows the start and
// the grid; the scenario a person goes through (a click into a game, the
// close button of the title bar) runs on weston's X11 backend, the same
// compositor and shell in a window of the test display, where the pointer
// reaches it.
#include "ClientE2eFixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

using namespace std::chrono_literals;
using namespace e2e;

namespace {

constexpr const char* westonBinary = "/usr/bin/weston";
constexpr const char* socketName = "wayland-orbalune";
// weston's output; the client's window is maximised in it (no panel), so
// its title bar runs along the top.
constexpr int outputWidth = 1400;
constexpr int outputHeight = 900;
// In the output: the first card, and the title bar's close button that
// libdecor's plugin draws at the right end.
constexpr Spot firstCardInOutput{107, 240};
constexpr Spot closeButton{outputWidth - 16, 12};

class WaylandE2eTest : public ClientE2eTest {
protected:
    void SetUp() override {
        ClientE2eTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!std::filesystem::exists(westonBinary)) {
            GTEST_SKIP() << "needs weston (tools/setup.sh installs it)";
        }
        // The compositor's socket and the clients' runtime files live in the
        // test's folder, owner-only as Wayland wants it.
        runtimeDir = work.path() / "runtime";
        std::filesystem::create_directories(runtimeDir);
        std::filesystem::permissions(runtimeDir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }

    void startWeston(const std::string& backend) {
        const auto config = work.path() / "weston.ini";
        std::ofstream(config)
            << "[core]\nidle-time=0\n[shell]\npanel-position=none\nbackground-color=0xff203040\n";
        weston = std::make_unique<ChildProcess>(
            westonBinary,
            std::vector<std::string>{"--config=" + config.string(), "--backend=" + backend, "--use-pixman",
                                     "--width=" + std::to_string(outputWidth),
                                     "--height=" + std::to_string(outputHeight),
                                     "--socket=" + std::string(socketName), "--debug"},
            ChildProcess::Environment{{"XDG_RUNTIME_DIR", runtimeDir.string()},
                                      {"WAYLAND_DISPLAY", std::nullopt}},
            (work.path() / "weston.log").string());
        ASSERT_TRUE(weston->waitForLog("weston-desktop-shell", 30s)) << weston->log();
    }

    // The client as a Wayland client only: no X display to fall back on.
    void startWaylandClient() {
        const auto config = work.path() / "config";
        std::filesystem::create_directories(config / "orbalune");
        std::ofstream(config / "orbalune" / "window.json")
            << R"({"width":1280,"height":800,"maximized":true})";
        std::filesystem::create_directories(work.path() / "home");
        ChildProcess::Environment environment{{"DISPLAY", std::nullopt},
                                              {"WAYLAND_DISPLAY", socketName},
                                              {"XDG_RUNTIME_DIR", runtimeDir.string()},
                                              {"SDL_VIDEO_DRIVER", "wayland"},
                                              {"XDG_CONFIG_HOME", config.string()},
                                              {"XDG_DATA_HOME", dataHome.string()},
                                              {"HOME", (work.path() / "home").string()}};
        environment.insert(noLeakCheck);
        client = std::make_unique<ChildProcess>(
            testsupport::clientBinary(),
            std::vector<std::string>{"--api-url", apiBase, "--ca-bundle", caFile()}, environment,
            (work.path() / "client.log").string());
        ASSERT_TRUE(client->waitForLog("SDL_AppInit: Application initialization successful", 60s))
            << client->log();
    }

    // The grid with its data: the first page's answer and its thumbnails.
    void waitForTheGrid() {
        ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful (URL: " + apiBase +
                                           "/api/v1/public/games?page=1&page_size=20)",
                                       30s));
        ASSERT_TRUE(demo->waitForLog("GET /images/g10-thumb", 30s)) << demo->log();
    }

    // Waits until weston's picture has stopped changing and differs from the
    // empty output (`empty`, a picture taken before the client started),
    // then keeps it as shots/<name>.png.
    bool westonSettledScreenshot(const std::string& name, const std::string& empty) {
        std::string previous;
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (!westonScreenshot(name)) {
                return false;
            }
            const std::string picture = readAll(std::filesystem::path(shots) / (name + ".png"));
            if (picture == previous && picture != empty) {
                return true;
            }
            previous = picture;
        }
        ADD_FAILURE() << "weston's picture did not come to rest";
        return false;
    }

    static std::string readAll(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // weston's picture of its output, as shots/<name>.png.
    bool westonScreenshot(const std::string& name) {
        const auto before = screenshots();
        ChildProcess shooter("/bin/sh", {"-c", "cd \"$0\" && exec weston-screenshooter", shots},
                             {{"XDG_RUNTIME_DIR", runtimeDir.string()}, {"WAYLAND_DISPLAY", socketName}},
                             (work.path() / "screenshooter.log").string());
        if (shooter.wait(20s) != 0) {
            ADD_FAILURE() << "weston-screenshooter: " << shooter.log();
            return false;
        }
        for (const auto& path : screenshots()) {
            if (before.count(path) == 0) {
                std::filesystem::rename(path, std::filesystem::path(shots) / (name + ".png"));
                return true;
            }
        }
        ADD_FAILURE() << "weston-screenshooter wrote no picture";
        return false;
    }

    std::set<std::filesystem::path> screenshots() const {
        std::set<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(shots)) {
            if (entry.path().filename().string().rfind("wayland-screenshot-", 0) == 0) {
                found.insert(entry.path());
            }
        }
        return found;
    }

    // libdecor says this on standard error when it draws no title bar.
    void expectDecorations() {
        EXPECT_EQ(client->log().find("No plugins found"), std::string::npos) << client->log();
    }

    std::filesystem::path runtimeDir;
    std::unique_ptr<ChildProcess> weston;
};

TEST_F(WaylandE2eTest, ShowsTheGridWithATitleBarOnAHeadlessCompositor) {
    startDemo();
    ASSERT_NO_FATAL_FAILURE(startWeston("headless-backend.so"));
    ASSERT_TRUE(westonScreenshot("00-empty"));
    const std::string empty = readAll(std::filesystem::path(shots) / "00-empty.png");
    ASSERT_NO_FATAL_FAILURE(startWaylandClient());
    ASSERT_NO_FATAL_FAILURE(waitForTheGrid());
    EXPECT_TRUE(westonSettledScreenshot("01-grid-headless", empty));
    expectDecorations();

    client->signal(SIGTERM);
    EXPECT_EQ(client->wait(20s), 0) << client->log();
}

TEST_F(WaylandE2eTest, OpensAGameAndClosesByTheTitleBar) {
    startDemo();
    ASSERT_NO_FATAL_FAILURE(startWeston("x11-backend.so"));
    ASSERT_TRUE(desktop->findWindowOfClass("Weston Compositor", 30s));
    ASSERT_NO_FATAL_FAILURE(startWaylandClient());
    ASSERT_NO_FATAL_FAILURE(waitForTheGrid());
    settle();
    EXPECT_TRUE(westonScreenshot("01-grid"));

    // weston follows the pointer from the motion it is sent, once the
    // pointer has entered its window: one already resting inside it (a test
    // before left it there) moves weston's pointer nowhere. Out of the
    // window and back in makes an entry and motion.
    ASSERT_TRUE(desktop->moveTo(outputWidth + 50, outputHeight + 50));
    ASSERT_TRUE(desktop->moveTo(outputWidth / 2, outputHeight - 10));
    ASSERT_TRUE(desktop->moveTo(outputWidth / 2, outputHeight / 2));
    clickAndExpect(firstCardInOutput, "HttpClient::makeRequest: GET " + apiBase + "/api/v1/public/user/");
    ASSERT_TRUE(client->waitForLog(
        "HttpClient::parseResponse: Request successful (URL: " + apiBase + "/api/v1/public/user/", 30s));
    settle();
    EXPECT_TRUE(westonScreenshot("02-game"));
    expectDecorations();

    // The close button asks the client to close, as a person's click does.
    ASSERT_TRUE(desktop->click(closeButton.x, closeButton.y));
    EXPECT_EQ(client->wait(20s), 0) << client->log();
    EXPECT_TRUE(inOrder(client->log(), {"SDL_AppQuit: Shutting down application",
                                        "SDL_AppQuit: Application shutdown complete"}));
}

}  // namespace
