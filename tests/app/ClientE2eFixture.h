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
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Window coordinates of the client's controls (1280 by 800, default font).
struct Spot {
    int x;
    int y;
};
inline constexpr Spot loginButton{1238, 24};
inline constexpr Spot searchField{200, 65};
inline constexpr Spot typeCombo{495, 65};
inline constexpr Spot typeGameItem{471, 114};
inline constexpr Spot firstCard{100, 178};
inline constexpr Spot backButton{35, 66};
inline constexpr Spot imagesTab{101, 93};
inline constexpr Spot changelogTab{166, 93};
inline constexpr Spot firstGalleryImage{87, 186};
inline constexpr Spot viewAllChangelog{106, 319};
inline constexpr Spot firstChangelogEntry{144, 90};
inline constexpr Spot emailField{575, 326};
inline constexpr Spot passwordField{575, 349};
inline constexpr Spot signInButton{466, 373};
inline constexpr Spot browserSignInButton{576, 373};
inline constexpr Spot codeField{573, 343};
inline constexpr Spot confirmCodeButton{483, 366};
inline constexpr Spot overviewRetryButton{29, 88};
inline constexpr Spot gateSignInAgainButton{612, 402};
inline constexpr Spot userMenuArrow{1250, 24};  // at the bar's right end
inline constexpr Spot profileItem{1216, 62};
inline constexpr Spot logoutItem{1216, 79};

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
        environment.insert(noLeakCheck);
        // A home of its own: a download never lands in the real ~/Downloads.
        if (environment.find("HOME") == environment.end()) {
            std::filesystem::create_directories(work.path() / "home");
            environment["HOME"] = (work.path() / "home").string();
        }
        client = std::make_unique<ChildProcess>(testsupport::clientBinary(), arguments, environment,
                                                (work.path() / "client.log").string());
        ASSERT_TRUE(client->waitForLog("SDL_AppInit: Application initialization successful", 60s))
            << client->log();
        ASSERT_TRUE(desktop->findWindow("Orbalune", 30s));
    }

    // Clicks and waits for the client to log `expect` afterwards.
    void clickAndExpect(Spot spot, const std::string& expect, std::chrono::milliseconds timeout = 30s) {
        const std::size_t mark = client->logSize();
        ASSERT_TRUE(desktop->click(spot.x, spot.y));
        ASSERT_TRUE(client->waitForLog(expect, timeout, mark))
            << "after a click at " << spot.x << "," << spot.y << ", waiting for: " << expect;
    }

    void clickAt(Spot spot) { ASSERT_TRUE(desktop->click(spot.x, spot.y)); }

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
