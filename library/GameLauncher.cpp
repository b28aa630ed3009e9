#include "library/GameLauncher.h"

#include "platform/Platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace library {

namespace {

// How often the watcher looks for children that ended.
constexpr std::chrono::milliseconds watchInterval{50};

// The process is still the one recorded.
bool sameProcess(const GameProcess& process) {
    const std::optional<unsigned long long> ticks = processStartTicks(process.pid);
    return ticks && *ticks == process.startTicks;
}

}  // namespace

std::optional<unsigned long long> processStartTicks(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // The line is short; the name in it (field 2) is at most 64 bytes.
    char line[1024];
    const ssize_t count = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (count <= 0) {
        return std::nullopt;
    }
    line[count] = '\0';
    // The name is in parentheses and may hold any byte but NUL, ')' too:
    // the fields go on after the last ')'.
    const char* at = std::strrchr(line, ')');
    if (at == nullptr) {
        return std::nullopt;
    }
    ++at;
    // Field 3 is the state; field 22 the start time.
    char state = 0;
    unsigned long long ticks = 0;
    int field = 2;
    for (const char* token = at; *token != '\0';) {
        while (*token == ' ') {
            ++token;
        }
        if (*token == '\0') {
            break;
        }
        ++field;
        if (field == 3) {
            state = *token;
        } else if (field == 22) {
            char* end = nullptr;
            errno = 0;
            ticks = std::strtoull(token, &end, 10);
            if (errno != 0 || end == token) {
                return std::nullopt;
            }
            break;
        }
        while (*token != ' ' && *token != '\0') {
            ++token;
        }
    }
    // A zombie has ended; only its parent's wait is left.
    if (field != 22 || state == 'Z' || state == 'X' || state == 'x') {
        return std::nullopt;
    }
    return ticks;
}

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
    outcome.process.pid = pid;
    outcome.process.group = pid;
    // Read once the child exists; it is the fork's time, so a child that
    // already ended has none and is never adopted by a later run.
    outcome.process.startTicks = processStartTicks(pid).value_or(0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        Child& child = children[key];
        child.pid = pid;
        child.started = std::chrono::steady_clock::now();
        child.process = outcome.process;
    }
    changed.notify_all();
    outcome.pid = pid;
    return outcome;
}

bool GameLauncher::adopt(const std::string& key, const GameProcess& process,
                         std::chrono::system_clock::time_point started) {
    if (process.pid <= 1 || process.group <= 1 || process.startTicks == 0 || !sameProcess(process) ||
        ::getpgid(process.pid) != process.group) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (children.count(key) != 0) {
            return false;
        }
        Child& child = children[key];
        child.pid = process.pid;
        child.adopted = true;
        child.process = process;
        const auto ran =
            std::max(std::chrono::system_clock::duration::zero(), std::chrono::system_clock::now() - started);
        child.started = std::chrono::steady_clock::now() -
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(ran);
    }
    changed.notify_all();
    logInfo("GameLauncher::adopt: Process %d of an earlier run is still running",
            static_cast<int>(process.pid));
    return true;
}

void GameLauncher::stop(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = children.find(key);
    if (found == children.end() || found->second.stopRequested) {
        return;
    }
    Child& child = found->second;
    child.stopRequested = true;
    child.killAt = std::chrono::steady_clock::now() + killAfter;
    // A game of an earlier run is signalled only while it is still that
    // process; otherwise the watcher reports its end.
    if (child.adopted && !sameProcess(child.process)) {
        return;
    }
    ::kill(-child.process.group, SIGTERM);
    logInfo("GameLauncher::stop: Sent SIGTERM to process group %d", static_cast<int>(child.process.group));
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
            if (child.adopted) {
                // Not this process's child: it has ended when its id no
                // longer names the process started then.
                if (!sameProcess(child.process)) {
                    GameExit exit;
                    exit.key = it->first;
                    exit.seconds = std::chrono::duration<double>(now - child.started).count();
                    exit.adopted = true;
                    exit.stopped = child.stopRequested;
                    ended.push_back(std::move(exit));
                    it = children.erase(it);
                    continue;
                }
                if (child.stopRequested && !child.killed && now >= child.killAt) {
                    child.killed = true;
                    ::kill(-child.process.group, SIGKILL);
                    logInfo("GameLauncher::watch: Sent SIGKILL to process group %d",
                            static_cast<int>(child.process.group));
                }
                ++it;
                continue;
            }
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
