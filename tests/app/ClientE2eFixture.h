// The fixture of the end-to-end tests: the real client against the real demo
// service, driven through its window as a person would: clicks at the
// positions the client's layout gives, keys, the window manager's close
// request. Screenshots of the main steps are kept in
// <build>/e2e-screenshots/<test>/ for a person to look at.
//
// Each test's service listens on a free port and keeps its state (its CA and
// control token) in the test's own folder; the client is pointed at it with
// --api-url and --ca-bundle. Nothing outside the test's folder is touched,
// so two suites can run side by side.
#pragma once

#include "support/ChildProcess.h"
#include "support/DesktopDriver.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// A point in the window's own coordinates.
struct Spot {
    int x;
    int y;
};
// A control by the name the client's layout record gives it in the debug log
// ("LayoutRecord: <view>: <name> left,top-right,bottom; ..."; the header's
// line has the same form): tests click where the layout put it, at any scale,
// font or palette.
struct Control {
    const char* name;
};
inline constexpr Control loginButton{"Login"};
inline constexpr Control downloadsButton{"Downloads"};
inline constexpr Control searchField{"Search"};
inline constexpr Control typeCombo{"TypeFilter"};
inline constexpr Control typeGameItem{"type.game"};
inline constexpr Control firstCard{"card0"};
inline constexpr Control nextButton{"Next"};
inline constexpr Control backButton{"Back"};
inline constexpr Control imagesTab{"tab.Images"};
inline constexpr Control changelogTab{"tab.Changelog"};
inline constexpr Control firstGalleryImage{"gallery0"};
inline constexpr Control viewAllChangelog{"ViewAllChangelog"};
inline constexpr Control firstChangelogEntry{"entry0"};
inline constexpr Control emailField{"Email"};
inline constexpr Control passwordField{"Password"};
inline constexpr Control signInButton{"SignIn"};
inline constexpr Control browserSignInButton{"SignInWithBrowser"};
inline constexpr Control codeField{"Code"};
inline constexpr Control confirmCodeButton{"ConfirmCode"};
inline constexpr Control overviewRetryButton{"Retry"};
inline constexpr Control gateSignInAgainButton{"SignInAgain"};
inline constexpr Control userMenuArrow{"arrow"};
inline constexpr Control profileItem{"Profile"};
inline constexpr Control logoutItem{"Logout"};

struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    Spot centre() const { return Spot{(left + right) / 2, (top + bottom) / 2}; }
};

// The box last logged for `name` in a layout line of `log` from `from` on.
inline std::optional<Box> lastBoxOf(const std::string& log, const std::string& name, std::size_t from = 0) {
    std::optional<Box> last;
    const std::string key = " " + name + " ";
    for (std::size_t at = log.find(key, from); at != std::string::npos; at = log.find(key, at + 1)) {
        // Only inside a layout line: the start of the line names it.
        const std::size_t lineStart = log.rfind('\n', at);
        const std::size_t begin = lineStart == std::string::npos ? 0 : lineStart + 1;
        const std::string_view line(log.data() + begin, at - begin);
        if (line.find("LayoutRecord: ") == std::string_view::npos &&
            line.find(": Layout at scale") == std::string_view::npos) {
            continue;
        }
        Box box;
        if (std::sscanf(log.c_str() + at + key.size(), "%d,%d-%d,%d", &box.left, &box.top, &box.right,
                        &box.bottom) == 4) {
            last = box;
        }
    }
    return last;
}

inline std::string demoBinary() { return testsupport::buildDir() + "/tools/demo/orbalune-demo"; }

inline bool inOrder(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t from = 0;
    for (const auto& line : lines) {
        const auto at = log.find(line, from);
        if (at == std::string::npos) {
            return false;
        }
        from = at + line.size();
    }
    return true;
}

// A sanitizer build of the client cannot attribute allocations of the GL and
// X11 libraries that SDL unloads at exit; in-process tests check our leaks.
inline const std::pair<const std::string, std::optional<std::string>> noLeakCheck{"ASAN_OPTIONS",
                                                                                  "detect_leaks=0"};

class ClientE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(demoBinary())) {
            GTEST_SKIP() << "needs the demo service, which this build does not have";
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        shots = testsupport::buildDir() + "/e2e-screenshots/" + info->name();
        std::filesystem::remove_all(shots);
        desktop = std::make_unique<DesktopDriver>(shots);
        dataHome = work.path() / "data";
        demoState = work.path() / "demo-state";
    }

    void TearDown() override {
        if (HasFailure() && desktop) {
            desktop->screenshot("failure");
        }
        if (client && client->running()) {
            client->signal(SIGTERM);
            client->wait(10s);
        }
        if (HasFailure()) {
            if (client) std::cerr << "--- client log ---\n" << client->log() << "\n";
            if (demo) std::cerr << "--- demo log (tail) ---\n" << tail(demo->log()) << "\n";
        }
    }

    static std::string tail(const std::string& text) {
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }

    // The first start takes a free port; a restart listens on the same one,
    // so a running client finds the service again.
    void startDemo(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--port", std::to_string(demoPort), "--state", demoState.string(),
                                      "--control"};
        args.insert(args.end(), extra.begin(), extra.end());
        demo = std::make_unique<ChildProcess>(
            demoBinary(), args, ChildProcess::Environment{},
            (work.path() / ("demo-" + std::to_string(demoRuns++) + ".log")).string());
        ASSERT_TRUE(demo->waitForLog("Listening on", 30s)) << demo->log();
        static const std::regex listening(R"(Listening on https://[^ ]+:([0-9]+))");
        std::smatch match;
        const std::string log = demo->log();
        ASSERT_TRUE(std::regex_search(log, match, listening)) << log;
        demoPort = std::stoi(match[1].str());
        apiBase = "https://localhost:" + std::to_string(demoPort);
        portalHost = "localhost:" + std::to_string(demoPort);
        gamesRequest = "HttpClient::makeRequest: GET " + apiBase + "/api/v1/public/games?page=1&page_size=20";
    }

    // The CA the service generated, which the client and the test's own
    // requests trust.
    std::string caFile() const { return (demoState / "ca.pem").string(); }

    // The token the control endpoint and the automatic channel sign-in want
    // in the X-Demo-Control header.
    std::string controlToken() const {
        std::ifstream in(demoState / "control.token");
        std::string token;
        in >> token;
        return token;
    }

    void stopDemo() {
        demo->signal(SIGTERM);
        ASSERT_EQ(demo->wait(20s), 0) << demo->log();
    }

    // The client against the service the test started, trusting its CA.
    void startClient(ChildProcess::Environment environment = {}, std::vector<std::string> arguments = {}) {
        ASSERT_NE(demoPort, 0) << "start the demo service first: the client is pointed at its port";
        arguments.insert(arguments.begin(), {"--api-url", apiBase, "--ca-bundle", caFile()});
        environment["XDG_DATA_HOME"] = dataHome.string();
        // The layout records, which the tests click by, are debug lines.
        environment.insert({"SDL_LOGGING", "app=debug"});
        environment.insert(noLeakCheck);
        // No session bus unless a test brings one: the session is kept in the
        // owner-only file of the test's own data folder, never in the keyring
        // of the person running the tests.
        environment.insert({"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work.path() / "no-bus").string()});
        // A home of its own: a download never lands in the real ~/Downloads.
        if (environment.find("HOME") == environment.end()) {
            std::filesystem::create_directories(work.path() / "home");
            environment["HOME"] = (work.path() / "home").string();
        }
        client = std::make_unique<ChildProcess>(testsupport::clientBinary(), arguments, environment,
                                                (work.path() / "client.log").string());
        ASSERT_TRUE(client->waitForLog("SDL_AppInit: Application initialization successful", 60s))
            << client->log();
        ASSERT_TRUE(desktop->findWindowOf(client->processId(), 30s));
    }

    // Clicks and waits for the client to log `expect` afterwards.
    void clickAndExpect(Spot spot, const std::string& expect, std::chrono::milliseconds timeout = 30s) {
        const std::size_t mark = client->logSize();
        ASSERT_TRUE(desktop->click(spot.x, spot.y));
        ASSERT_TRUE(client->waitForLog(expect, timeout, mark))
            << "after a click at " << spot.x << "," << spot.y << ", waiting for: " << expect;
    }

    void clickAt(Spot spot) { ASSERT_TRUE(desktop->click(spot.x, spot.y)); }

    // Where the client's layout last put the control; waits until it has
    // been drawn. Fails the test (and gives (-1, -1)) when it never is.
    Spot spotOf(Control control, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (const std::optional<Box> box = lastBoxOf(client->log(), control.name)) {
                return box->centre();
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the client's layout never showed " << control.name;
                return Spot{-1, -1};
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    void clickAt(Control control) {
        const Spot spot = spotOf(control);
        ASSERT_GE(spot.x, 0) << control.name;
        clickAt(spot);
    }
    void clickAndExpect(Control control, const std::string& expect, std::chrono::milliseconds timeout = 30s) {
        const Spot spot = spotOf(control);
        ASSERT_GE(spot.x, 0) << control.name;
        clickAndExpect(spot, expect, timeout);
    }

    // Waits until what was just loaded or pressed is drawn: the window's
    // picture has stopped changing.
    void settle() { ASSERT_TRUE(desktop->settle()); }

    // Every token the service issues is a JWT, whose text starts with "eyJ"
    // (the encoded '{"'): no such text may reach the client's log.
    void expectLogFreeOfSecrets(std::vector<std::string> secrets) {
        secrets.push_back("eyJ");
        const std::string all = client->log();
        for (const auto& secret : secrets) {
            if (!secret.empty()) {
                EXPECT_EQ(all.find(secret), std::string::npos) << "the client log shows a secret";
            }
        }
    }

    TempDir work;
    std::filesystem::path dataHome;
    // The service: its state folder, and where it listens once started.
    std::filesystem::path demoState;
    int demoPort = 0;
    std::string apiBase;
    std::string portalHost;
    std::string gamesRequest;
    std::string shots;
    std::unique_ptr<DesktopDriver> desktop;
    std::unique_ptr<ChildProcess> demo;
    std::unique_ptr<ChildProcess> client;
    int demoRuns = 0;
};

}  // namespace e2e
