// Starts installed games as child processes and watches them: posix_spawn
// with no shell, each game in a process group of its own, the install folder
// as working directory, output to a log file there. Stop sends SIGTERM to
// the group and SIGKILL after `killAfter`. One watcher thread reaps the
// children and reports each end (play time, exit code or signal) through the
// `post` function given at construction. Destroying the launcher stops
// watching but leaves running games running; a later launcher takes such a
// game back with adopt(), knowing it by its process id and the time the
// system started that process (so a reused id is never taken for the game).
// Owned by the library; start(), adopt() and stop() from the main thread,
// `post` is called from the watcher thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace library {

struct GameExit {
    std::string key;
    double seconds = 0;   // how long it ran
    bool exited = false;  // ended by itself with `code`; else by `signal`
    int code = 0;
    int signal = 0;
    bool stopped = false;  // ended after a stop was asked for
    // Started by an earlier run of the client: how it ended is not known.
    bool adopted = false;
    // A crash or a failure: not a clean exit and not asked to stop.
    bool failed() const { return !adopted && (exited ? code != 0 : !stopped); }
};

// Which process a game is, across runs of the client: its id, its group and
// the time the system started it (clock ticks after boot, field 22 of
// /proc/<pid>/stat), which tells it from a later process given the same id.
struct GameProcess {
    pid_t pid = -1;
    pid_t group = -1;
    unsigned long long startTicks = 0;
};

struct LaunchOutcome {
    pid_t pid = -1;
    GameProcess process;
    std::string error;  // why it could not start; empty on success
    bool ok() const { return pid > 0; }
};

// The start time of a live process (not a zombie); nullopt when there is
// none with that id.
std::optional<unsigned long long> processStartTicks(pid_t pid);

class GameLauncher {
public:
    // How long a game has after SIGTERM before SIGKILL.
    static constexpr std::chrono::milliseconds defaultKillAfter{5000};

    explicit GameLauncher(std::function<void(GameExit)> post,
                          std::chrono::milliseconds killAfter = defaultKillAfter);
    ~GameLauncher();
    GameLauncher(const GameLauncher&) = delete;
    GameLauncher& operator=(const GameLauncher&) = delete;

    // Starts `program` (absolute) with `args` in `folder`, its output going
    // to `logFile` (replaced). Never blocks on the child.
    LaunchOutcome start(const std::string& key, const std::string& program,
                        const std::vector<std::string>& args, const std::string& folder,
                        const std::string& logFile);
    // Watches a game an earlier launcher started, when its process still is
    // the one recorded (same id, same start time); false otherwise. Its end
    // is reported with `adopted` set and `seconds` counted from `started`.
    bool adopt(const std::string& key, const GameProcess& process,
               std::chrono::system_clock::time_point started);
    // SIGTERM to the game's process group now, SIGKILL after killAfter.
    void stop(const std::string& key);
    bool isRunning(const std::string& key) const;
    // The process group of a running game; -1 when none.
    pid_t processGroup(const std::string& key) const;

private:
    struct Child {
        pid_t pid = -1;
        std::chrono::steady_clock::time_point started;
        // Not this process's child: known by /proc, never waited for, and
        // signalled only while its start time still matches.
        bool adopted = false;
        GameProcess process;
        bool stopRequested = false;
        std::chrono::steady_clock::time_point killAt;
        bool killed = false;
    };

    void watch();

    const std::function<void(GameExit)> post;
    const std::chrono::milliseconds killAfter;
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    std::map<std::string, Child> children;
    bool closing = false;
    std::thread watcher;
};

}  // namespace library
