// Games started as child processes: a shell script of the test's stands in
// for a game, writing a marker file and waiting until it is stopped.
#include "library/GameLauncher.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::GameExit;
using library::GameLauncher;

class GameLauncherTest : public testing::Test {
protected:
    GameLauncherTest()
        : launcher(
              [this](GameExit exit) {
                  std::lock_guard<std::mutex> lock(mutex);
                  exits.push_back(std::move(exit));
                  changed.notify_all();
              },
              300ms) {}

    void writeGame(const std::string& body) {
        const fs::path script = folder.path() / "game.sh";
        std::ofstream(script) << "#!/bin/sh\n" << body;
        fs::permissions(script, fs::perms::owner_all);
    }

    // Polls until the condition holds; false after twenty seconds.
    static bool waitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    std::optional<GameExit> waitForExit() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, 20s, [this] { return !exits.empty(); })) {
            return std::nullopt;
        }
        return exits.front();
    }

    library::LaunchOutcome start(const std::vector<std::string>& args = {}) {
        return launcher.start("owner/game", (folder.path() / "game.sh").string(), args,
                              folder.path().string(), (folder.path() / "game.log").string());
    }

    TempDir folder;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<GameExit> exits;  // guarded by mutex
    GameLauncher launcher;
};

// A marker named by an argument, then a wait that ends on SIGTERM; the
// child it starts (sleep) is in the same group.
constexpr const char* waitingGame =
    "echo started; echo \"$PWD\" > \"$1\"; trap 'echo stopping; exit 0' TERM\n"
    "while :; do sleep 1 & wait $!; done\n";

TEST_F(GameLauncherTest, StopEndsTheWholeProcessGroup) {
    writeGame(waitingGame);
    const library::LaunchOutcome outcome = start({"marker with space"});
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    const fs::path marker = folder.path() / "marker with space";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(marker); }));
    EXPECT_TRUE(launcher.isRunning("owner/game"));
    // The install folder is the working directory; no shell saw the arguments.
    std::string cwd;
    std::getline(std::ifstream(marker), cwd);
    EXPECT_EQ(fs::path(cwd), folder.path());
    EXPECT_NE(::getpgid(outcome.pid), ::getpgrp());

    launcher.stop("owner/game");
    const std::optional<GameExit> exit = waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->stopped);
    EXPECT_FALSE(exit->failed());
    EXPECT_FALSE(launcher.isRunning("owner/game"));
    // The group's last members are gone once the system has reaped them.
    EXPECT_TRUE(waitUntil([&] { return ::kill(-outcome.pid, 0) == -1 && errno == ESRCH; }));
    std::ifstream log(folder.path() / "game.log");
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("started"), std::string::npos) << text;
}

TEST_F(GameLauncherTest, ReportsHowEachGameEnded) {
    struct Case {
        const char* name;
        std::string body;
        bool stop;
        bool exited;
        int code;
        int signal;
        bool failed;
    };
    const std::vector<Case> cases = {
        {"clean exit", "exit 0\n", false, true, 0, 0, false},
        {"failure", "echo broken >&2; exit 3\n", false, true, 3, 0, true},
        {"crash", "kill -SEGV $$\n", false, false, 0, SIGSEGV, true},
        // SIGTERM ignored: SIGKILL follows after the launcher's grace time.
        {"ignores SIGTERM", "trap '' TERM\necho > ready\nwhile :; do sleep 1; done\n", true, false, 0,
         SIGKILL, false},
        // The client ignores SIGPIPE; the game starts with none of the
        // standard signals ignored (the C library keeps 32 and 33).
        {"signals at their defaults",
         "case \"$(grep SigIgn /proc/self/status)\" in *[08]0000000) exit 0;; esac; exit 4\n", false, true, 0,
         0, false},
    };
    ::signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            exits.clear();
        }
        writeGame(c.body);
        const library::LaunchOutcome outcome = start();
        ASSERT_TRUE(outcome.ok()) << outcome.error;
        if (c.stop) {
            ASSERT_TRUE(waitUntil([&] { return fs::exists(folder.path() / "ready"); }));
            launcher.stop("owner/game");
        }
        const std::optional<GameExit> exit = waitForExit();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->exited, c.exited);
        EXPECT_EQ(exit->code, c.code);
        EXPECT_EQ(exit->signal, c.signal);
        EXPECT_EQ(exit->failed(), c.failed);
        EXPECT_GE(exit->seconds, 0);
    }
}

// A game the launcher of an earlier run started and left running: a new
// launcher takes it back by its id and start time, shows it running, and
// Stop ends its whole group.
TEST_F(GameLauncherTest, AGameOfAnEarlierRunIsTakenBackAndStopped) {
    writeGame(waitingGame);
    library::GameProcess process;
    {
        GameLauncher earlier([](GameExit) {});
        const library::LaunchOutcome outcome =
            earlier.start("owner/game", (folder.path() / "game.sh").string(), {"marker"},
                          folder.path().string(), (folder.path() / "game.log").string());
        ASSERT_TRUE(outcome.ok()) << outcome.error;
        process = outcome.process;
        ASSERT_TRUE(waitUntil([&] { return fs::exists(folder.path() / "marker"); }));
    }
    ASSERT_GT(process.startTicks, 0u);
    EXPECT_EQ(process.group, ::getpgid(process.pid));
    EXPECT_EQ(library::processStartTicks(process.pid), process.startTicks);

    ASSERT_TRUE(launcher.adopt("owner/game", process, std::chrono::system_clock::now() - 90s));
    EXPECT_TRUE(launcher.isRunning("owner/game"));
    EXPECT_EQ(launcher.processGroup("owner/game"), process.pid);
    launcher.stop("owner/game");
    const std::optional<GameExit> exit = waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->adopted);
    EXPECT_TRUE(exit->stopped);
    EXPECT_FALSE(exit->failed());
    EXPECT_GE(exit->seconds, 90);
    EXPECT_FALSE(launcher.isRunning("owner/game"));
    // Here the game is this test's own child: reaped here, as the system
    // does for a client that has gone.
    int status = 0;
    ASSERT_EQ(::waitpid(process.pid, &status, 0), process.pid);
    EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
    EXPECT_TRUE(waitUntil([&] { return ::kill(-process.group, 0) == -1 && errno == ESRCH; }));
}

// The recorded id now belongs to another program (the game ended and the
// system gave its id to a stranger): it is not taken for the game and never
// signalled, whatever Stop is asked.
TEST_F(GameLauncherTest, AReusedProcessIdIsNotTakenForTheGame) {
    writeGame("echo > ready; while :; do sleep 1; done\n");
    const std::string script = (folder.path() / "game.sh").string();
    char* argv[] = {const_cast<char*>(script.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t stranger = -1;
    const int spawned = ::posix_spawn(&stranger, script.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);
    // Ended by the test however the test ends.
    struct Reaper {
        pid_t pid;
        bool reaped = false;
        ~Reaper() {
            if (!reaped && ::kill(-pid, SIGKILL) == 0) {
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{stranger};
    ASSERT_TRUE(waitUntil([&] { return fs::exists(folder.path() / "ready"); }));
    const std::optional<unsigned long long> ticks = library::processStartTicks(stranger);
    ASSERT_TRUE(ticks);

    struct Case {
        const char* name;
        library::GameProcess process;
    };
    const std::vector<Case> cases = {
        {"started at another time", {stranger, stranger, *ticks - 1}},
        {"started later", {stranger, stranger, *ticks + 100}},
        {"in another group", {stranger, ::getpgrp(), *ticks}},
        {"no start time kept", {stranger, stranger, 0}},
        {"the init process", {1, 1, library::processStartTicks(1).value_or(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(launcher.adopt("owner/game", c.process, std::chrono::system_clock::now()));
        EXPECT_FALSE(launcher.isRunning("owner/game"));
        launcher.stop("owner/game");
    }
    // Still running, never signalled.
    int status = 0;
    EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0);
    EXPECT_EQ(library::processStartTicks(stranger), ticks);
    ::kill(-stranger, SIGKILL);
    ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
    reaper.reaped = true;
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL) << "killed by the test only";
    // Once it has ended its id names nothing: no start time to match.
    EXPECT_FALSE(library::processStartTicks(stranger));
}

TEST_F(GameLauncherTest, AProgramThatCannotStartIsReported) {
    const library::LaunchOutcome outcome =
        launcher.start("owner/game", (folder.path() / "missing").string(), {}, folder.path().string(),
                       (folder.path() / "game.log").string());
    EXPECT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.error.empty());
    EXPECT_FALSE(launcher.isRunning("owner/game"));
}

}  // namespace
