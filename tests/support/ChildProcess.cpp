/*
 * Starts a program with posix_spawn and follows it by polling, without blocking on it. The
 * constructor merges the environment, builds the argument lists and sends both output streams to
 * the log file. After that, running() is the one place that reaps the child and records its
 * status; signal(), wait(), waitForLog() and the destructor all go through it, so a process id
 * that was already reaped is not signalled.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const Environment& environment, const std::string& logPath)
    : logFile(logPath) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A and "b=c".
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : environment) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : variables) {
        envStrings.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    // The pointers are taken after the vector is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling. The same holds for argv below.
    for (auto& text : envStrings) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argStrings) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added: descriptor 1 must already be the log when it
    // is copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The program is used as a path, with no search through PATH. On failure pid is set back to
    // -1, which started() and running() rely on.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill(pid, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

// Once a status is stored the id is not asked about again, since the system may give it to another
// process. A child killed by signal 9 is stored as 137. If waitpid fails, the child counts as not
// running and no status is kept.
bool ChildProcess::running() {
    if (pid <= 0 || status) {
        return false;
    }
    int raw = 0;
    const pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return false;
    }
    return done == 0;
}

void ChildProcess::signal(int number) {
    if (running()) {
        kill(pid, number);
    }
}

// A timeout leaves the child running; the caller may wait again or let the destructor kill it.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status.value_or(-1);
}

bool ChildProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find(text, from) != std::string::npos) {
            return true;
        }
        if (!running()) {
            // The child may have written the text between the read above and its exit, so the
            // finished log is searched once more.
            return log().find(text, from) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string ChildProcess::log() const {
    std::ifstream in(logFile, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}
