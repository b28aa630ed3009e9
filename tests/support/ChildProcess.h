// Runs a program as a child process with extra environment variables, its
// standard output and error going to one log file, for tests of whole
// programs (the client, the demo service). The destructor kills and reaps a
// child that is still running. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
public:
    // Variables mapped to std::nullopt are removed from the child's environment.
    using Environment = std::map<std::string, std::optional<std::string>>;

    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const Environment& environment, const std::string& logPath);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid > 0; }
    pid_t processId() const { return pid; }
    bool running();
    void signal(int number);
    // The exit status, or -1 when the child did not exit in time (or was
    // killed by a signal: then 128 + the signal number).
    int wait(std::chrono::milliseconds timeout);
    // Waits until the log contains the text at or after byte `from`; false on
    // timeout or exit.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0);
    // The log's size now: a mark for waitForLog after an action.
    std::size_t logSize() const { return log().size(); }
    std::string log() const;

private:
    pid_t pid = -1;
    std::optional<int> status;
    std::string logFile;
};
