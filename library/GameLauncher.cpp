#include "library/GameLauncher.h"

#include "platform/Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace library {

namespace {

// How often the watcher looks for children that ended.
constexpr std::chrono::milliseconds watchInterval{50};

}  // namespace

GameLauncher::GameLauncher(std::function<void(GameExit)> post, std::chrono::milliseconds killAfter)
    : post(std::move(post)), killAfter(killAfter), watcher([this] { watch(); }) {}

GameLauncher::~GameLauncher() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
    }
    changed.notify_all();
    watcher.join();
    // Games still running go on; they are no longer this process's to wait
    // for once it ends.
}

LaunchOutcome GameLauncher::start(const std::string& key, const std::string& program,
                                  const std::vector<std::string>& args, const std::string& folder,
                                  const std::string& logFile) {
    LaunchOutcome outcome;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (children.count(key) != 0) {
            outcome.error = "The game is already running";
            return outcome;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // The client's own descriptors (sockets, files) stay with it.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // A group of its own: the game and what it starts are stopped together
    // and get nothing meant for the client's group.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Signals the client ignores or blocks (SIGPIPE) are the game's to set.
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failure = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failure != 0) {
        outcome.error = std::string("Cannot start the game: ") + strerror(failure);
        logWarn("GameLauncher::start: Cannot start %s: %s", program.c_str(), strerror(failure));
        return outcome;
    }
    logInfo("GameLauncher::start: Started %s (process %d)", program.c_str(), static_cast<int>(pid));
    {
        std::lock_guard<std::mutex> lock(mutex);
        Child& child = children[key];
        child.pid = pid;
        child.started = std::chrono::steady_clock::now();
    }
    changed.notify_all();
    outcome.pid = pid;
    return outcome;
}

void GameLauncher::stop(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = children.find(key);
    if (found == children.end() || found->second.stopRequested) {
        return;
    }
    found->second.stopRequested = true;
    found->second.killAt = std::chrono::steady_clock::now() + killAfter;
    ::kill(-found->second.pid, SIGTERM);
    logInfo("GameLauncher::stop: Sent SIGTERM to process group %d", static_cast<int>(found->second.pid));
}

bool GameLauncher::isRunning(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex);
    return children.count(key) != 0;
}

pid_t GameLauncher::processGroup(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = children.find(key);
    return found == children.end() ? -1 : found->second.pid;
}

void GameLauncher::watch() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!closing) {
        changed.wait_for(lock, watchInterval);
        const auto now = std::chrono::steady_clock::now();
        std::vector<GameExit> ended;
        for (auto it = children.begin(); it != children.end();) {
            Child& child = it->second;
            // Looked at without reaping: while the ended leader is not
            // waited for, its group id cannot be given to another process.
            siginfo_t info{};
            const int looked =
                ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if ((looked == 0 && info.si_pid == child.pid) || (looked < 0 && errno == ECHILD)) {
                if (child.stopRequested) {
                    // What the game started goes with it.
                    ::kill(-child.pid, SIGKILL);
                }
                int status = 0;
                const pid_t done = looked == 0 ? ::waitpid(child.pid, &status, 0) : -1;
                GameExit exit;
                exit.key = it->first;
                exit.seconds = std::chrono::duration<double>(now - child.started).count();
                exit.exited = done == child.pid && WIFEXITED(status);
                exit.code = exit.exited ? WEXITSTATUS(status) : 0;
                exit.signal = done == child.pid && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                exit.stopped = child.stopRequested;
                ended.push_back(std::move(exit));
                it = children.erase(it);
                continue;
            }
            if (child.stopRequested && !child.killed && now >= child.killAt) {
                child.killed = true;
                ::kill(-child.pid, SIGKILL);
                logInfo("GameLauncher::watch: Sent SIGKILL to process group %d", static_cast<int>(child.pid));
            }
            ++it;
        }
        if (!ended.empty()) {
            lock.unlock();
            for (GameExit& exit : ended) {
                post(std::move(exit));
            }
            lock.lock();
        }
    }
}

}  // namespace library
