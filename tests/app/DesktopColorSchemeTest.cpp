// The desktop's colour scheme over a private session bus: a fake portal of
// our own (support/fake-portal) under dbus-run-session answers, changes its
// mind, stays silent, answers nonsense, or has a stranger on the bus claim a
// change.
#include "app/DesktopColorScheme.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A program as the shell would find it on PATH; "" when it is not there.
std::string onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(start, end - start)) / program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = end + 1;
    }
    return "";
}

class DesktopColorSchemeTest : public ::testing::Test {
protected:
    void TearDown() override {
        watcher.reset();
        if (portalPid > 0) {
            kill(portalPid, SIGTERM);
        }
        if (portal) {
            portal->wait(10s);
        }
    }

    // The fake portal on a bus of its own, which the watcher is pointed at.
    void startPortal(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{"--", testsupport::buildDir() + "/tests/orbalune-fake-portal"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const std::string runSession = onPath("dbus-run-session");
        ASSERT_FALSE(runSession.empty()) << "dbus-run-session (package dbus-daemon) is part of the set-up";
        portal = std::make_unique<ChildProcess>(
            runSession, command, ChildProcess::Environment{},
            (work.path() / ("portal-" + std::to_string(portalRuns++) + ".log")).string());
        ASSERT_TRUE(portal->waitForLog("pid ", 20s)) << portal->log();
        std::smatch match;
        const std::string log = portal->log();
        ASSERT_TRUE(std::regex_search(log, match, std::regex("address (\\S+)\npid (\\d+)"))) << log;
        busAddress = match[1].str();
        portalPid = std::stoi(match[2].str());
    }

    void startWatcher() {
        watcher = std::make_unique<DesktopColorScheme>(
            [this] {
                std::lock_guard<std::mutex> lock(mutex);
                ++wakes;
                woken.notify_all();
            },
            busAddress);
        watcher->start();
    }

    // Waits for the next wake after `seen` of them.
    bool waitForWake(int seen, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return woken.wait_for(lock, timeout, [&] { return wakes > seen; });
    }
    int wakeCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return wakes;
    }

    // The preference after the watcher's first questions.
    std::optional<PaletteKind> firstPreference() {
        EXPECT_TRUE(waitForWake(0));
        while (!watcher->ready() && waitForWake(wakeCount())) {
        }
        PaletteKind kind = PaletteKind::Dark;
        return watcher->takeChange(&kind) ? std::optional<PaletteKind>(kind) : std::nullopt;
    }

    TempDir work;
    std::unique_ptr<ChildProcess> portal;
    int portalPid = 0;
    int portalRuns = 0;
    std::string busAddress;
    std::unique_ptr<DesktopColorScheme> watcher;
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
};

TEST_F(DesktopColorSchemeTest, FollowsThePortalAtStartAndWhileRunning) {
    ASSERT_NO_FATAL_FAILURE(startPortal({"2", "0", "normal", "1", "0", "1", "1"}));
    startWatcher();
    EXPECT_EQ(firstPreference(), PaletteKind::Light);
    EXPECT_TRUE(watcher->answered());

    for (const PaletteKind expected : {PaletteKind::Dark, PaletteKind::HighContrast}) {
        const int seen = wakeCount();
        kill(portalPid, SIGUSR1);
        ASSERT_TRUE(waitForWake(seen)) << portal->log();
        PaletteKind kind = PaletteKind::Light;
        // The two settings of one change may come as two wakes.
        while (watcher->takeChange(&kind) && kind != expected && waitForWake(wakeCount())) {
        }
        EXPECT_EQ(kind, expected) << Theme::name(expected);
    }
}

TEST_F(DesktopColorSchemeTest, WhatThePortalAnswersAtStart) {
    struct Case {
        std::vector<std::string> portal;
        std::optional<PaletteKind> preference;  // nullopt: no answer, stays dark
    };
    const Case cases[] = {
        {{"1", "0"}, PaletteKind::Dark},
        {{"0", "0"}, PaletteKind::Dark},                // no preference
        {{"2", "0", "read-only"}, PaletteKind::Light},  // a portal with only Read
        {{"2", "1"}, PaletteKind::HighContrast},
        {{"4294967295", "7"}, PaletteKind::Dark},  // values out of range
        {{"2", "0", "wrong-type"}, std::nullopt},
        {{"2", "0", "silent"}, std::nullopt},  // a portal that never answers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portal.size() > 2 ? c.portal[2] : c.portal[0] + " " + c.portal[1]);
        ASSERT_NO_FATAL_FAILURE(startPortal(c.portal));
        wakes = 0;
        startWatcher();
        EXPECT_EQ(firstPreference(), c.preference);
        EXPECT_EQ(watcher->answered(), c.preference.has_value());
        watcher.reset();
        kill(portalPid, SIGTERM);
        portal->wait(10s);
        portal.reset();
        portalPid = 0;
    }
}

TEST_F(DesktopColorSchemeTest, NoBusLeavesItDarkAndStopsAtOnce) {
    busAddress = "unix:path=" + (work.path() / "no-bus").string();
    startWatcher();
    EXPECT_EQ(firstPreference(), std::nullopt);
    EXPECT_FALSE(watcher->answered());
    watcher->stop();
}

TEST_F(DesktopColorSchemeTest, AStrangerOnTheBusCannotChangeIt) {
    ASSERT_NO_FATAL_FAILURE(startPortal({"2", "0", "spoof", "1", "0"}));
    startWatcher();
    EXPECT_EQ(firstPreference(), PaletteKind::Light);
    const int seen = wakeCount();
    kill(portalPid, SIGUSR1);
    ASSERT_TRUE(portal->waitForLog("sent 1 0", 10s));
    ASSERT_TRUE(waitForWake(seen));
    PaletteKind kind = PaletteKind::Light;
    ASSERT_TRUE(watcher->takeChange(&kind));
    // The stranger's high contrast was never taken: the portal's dark is.
    EXPECT_EQ(kind, PaletteKind::Dark);
}

}  // namespace
