/*
 * Runs the demo service for a test and learns what it needs from the service's own output. start()
 * launches it on a port the system picks and polls the log until the port appears; stop() ends and
 * reaps it. The mail helpers search the same log, and the control token comes from the state
 * folder. A pid above zero means there is a child still to be reaped, and the code sets it back to
 * -1 wherever that ends.
 */
#include "DemoServiceProcess.h"
#include "support/TestPaths.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace {
constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kStopTimeout = std::chrono::seconds(15);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
}  // namespace

DemoServiceProcess::~DemoServiceProcess() {
    stop();
    if (!tempDir.empty()) {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(tempDir, ignored);
    }
}

std::string DemoServiceProcess::binaryPath() { return testsupport::buildDir() + "/tools/demo/orbalune-demo"; }

bool DemoServiceProcess::available() { return ::access(binaryPath().c_str(), X_OK) == 0; }

bool DemoServiceProcess::start(const std::vector<std::string>& extraArguments) {
    // The directory is made on the first start and kept, so a second start() after stop() finds
    // the earlier state. The log is truncated at each start, so mail counts begin again from zero.
    if (tempDir.empty()) {
        char pattern[] = "/tmp/orbalune-demo-test-XXXXXX";
        if (!::mkdtemp(pattern)) {
            error = "mkdtemp failed";
            return false;
        }
        tempDir = pattern;
        stateDir = tempDir + "/state";
    }
    logPath = tempDir + "/service.log";
    std::vector<std::string> args = {binaryPath(), "--port", "0", "--state", stateDir};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid = -1;
        error = "cannot start " + args[0];
        return false;
    }
    static const std::regex listening(R"(Listening on https://[^:\s]+:([0-9]+))");
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        const std::string text = log();
        if (std::regex_search(text, m, listening)) {
            listenPort = std::stoi(m[1]);
            return true;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has reaped the child, so the id is forgotten before stop() or the destructor
            // could signal it.
            pid = -1;
            error = "the service exited:\n" + text;
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // The log is read before stop(), so the message shows the service as it was at the timeout and
    // not its shutdown output.
    error = "the service did not start listening:\n" + log();
    stop();
    return false;
}

// Without a child this returns -1 at once, which lets the destructor call it unconditionally. A
// child that ends by a signal also gives -1. When the deadline passes, SIGKILL follows, and the
// blocking waitpid then collects the child.
int DemoServiceProcess::stop(int signal) {
    if (pid <= 0) return -1;
    ::kill(pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
    return -1;
}

std::string DemoServiceProcess::log() const {
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string DemoServiceProcess::controlToken() const {
    // Reading with >> stops at white space, so a final newline is not part of the token. If the
    // file cannot be opened, the result is empty.
    std::ifstream in(stateDir + "/control.token");
    std::string token;
    in >> token;
    return token;
}

size_t DemoServiceProcess::mailCount(const std::string& address) const {
    std::stringstream lines(log());
    size_t count = 0;
    const std::string prefix = "MAIL to=" + address + " code=";
    for (std::string line; std::getline(lines, line);) count += line.rfind(prefix, 0) == 0;
    return count;
}

std::string DemoServiceProcess::mailedCode(const std::string& address, size_t skip) const {
    std::stringstream lines(log());
    std::string code;
    size_t seen = 0;
    const std::string prefix = "MAIL to=" + address + " code=";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        // Later matches overwrite earlier ones, so the last code wins. With three mails and skip
        // 1, the second is stored and then replaced by the third; with skip 3 the result stays
        // empty. A mailCount() taken before an action therefore serves as the skip for the mail it
        // causes.
        if (seen++ >= skip) code = line.substr(prefix.size());
    }
    return code;
}
