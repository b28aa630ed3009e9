/*
 * Runs the server program as a child process and learns about it through its log output. A start
 * makes a fresh folder, passes the routes as command-line arguments, then reads the chosen port
 * from the start-up line. The URL methods use that port, so they are meaningful only after a
 * successful start. Request checks work by polling the log for tagged lines.
 */
#include "support/HostileServerProcess.h"
#include "support/TestPaths.h"

#include <unistd.h>
#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

constexpr auto startTimeout = std::chrono::seconds(15);
constexpr auto pollInterval = std::chrono::milliseconds(10);

}  // namespace

HostileServerProcess::~HostileServerProcess() { stop(); }

std::string HostileServerProcess::binaryPath() {
    return testsupport::buildDir() + "/tests/orbalune-hostile-server";
}

bool HostileServerProcess::available() { return access(binaryPath().c_str(), X_OK) == 0; }

bool HostileServerProcess::start(const std::vector<HostileRoute>& routes, const std::string& defaultBehaviour,
                                 const std::vector<std::string>& extra) {
    // Ends a server from an earlier start before its folder is replaced below.
    stop();
    // Each start gets a new folder, so caFile() has to be asked again after a restart.
    folder = std::make_unique<TempDir>();
    if (folder->path().empty()) {
        error = "cannot make a temporary folder";
        return false;
    }
    // Port 0 lets the system pick a free port, which is why the real number must be read back from
    // the log.
    std::vector<std::string> arguments = {"--dir", folder->path().string(), "--port", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    for (const auto& route : routes) {
        arguments.insert(arguments.end(), {"--route", route.path, route.behaviour});
    }
    if (!defaultBehaviour.empty()) {
        arguments.insert(arguments.end(), {"--default", defaultBehaviour});
    }
    process = std::make_unique<ChildProcess>(binaryPath(), arguments, ChildProcess::Environment{},
                                             (folder->path() / "server.log").string());
    if (!process->started()) {
        error = "cannot start " + binaryPath();
        return false;
    }
    static const std::regex listening(R"(Listening on https://localhost:([0-9]+))");
    if (!process->waitForLog("Listening on", startTimeout)) {
        error = "the hostile server did not come up:\n" + process->log();
        stop();
        return false;
    }
    std::smatch match;
    const std::string text = process->log();
    if (!std::regex_search(text, match, listening)) {
        error = "unexpected start-up output:\n" + text;
        stop();
        return false;
    }
    listenPort = std::stoi(match[1]);
    return true;
}

// Asks politely first and kills only if the child has not ended after five seconds, so a stuck
// server can hold this up for about ten seconds at most between the two waits. The process object
// and folder are kept, so log(), lines() and caFile() still refer to the last run, while the port
// returns to 0.
void HostileServerProcess::stop() {
    if (process) {
        process->signal(SIGTERM);
        if (process->wait(std::chrono::seconds(5)) == -1) {
            process->signal(SIGKILL);
            process->wait(std::chrono::seconds(5));
        }
    }
    listenPort = 0;
}

std::string HostileServerProcess::baseUrl() const {
    return "https://localhost:" + std::to_string(listenPort);
}

std::string HostileServerProcess::webSocketUrl(const std::string& path) const {
    return "wss://localhost:" + std::to_string(listenPort) + path;
}

std::string HostileServerProcess::caFile() const {
    // Empty until the first start has made a folder.
    return folder ? (folder->path() / "ca.pem").string() : "";
}

std::string HostileServerProcess::log() const { return process ? process->log() : std::string(); }

std::vector<std::string> HostileServerProcess::lines(const std::string& tag) const {
    std::vector<std::string> found;
    std::stringstream text(log());
    for (std::string line; std::getline(text, line);) {
        // Searching backwards from position 0 can match only at the start of the line, so a tag in
        // the middle is ignored.
        if (line.rfind(tag, 0) == 0) {
            found.push_back(line.substr(tag.size()));
        }
    }
    return found;
}

bool HostileServerProcess::waitForLines(const std::string& tag, std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The log is read again in full on each round. The count is checked before the deadline, so a
    // zero timeout still gets one look and a count of 0 succeeds at once.
    while (lines(tag).size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

// Commas separate the parts of a behaviour and percent signs start an escape, so neither may
// appear raw in a value. Spaces are escaped too. A comma, byte 0x2C, becomes "%2C" from its high
// half 2 and low half 12.
std::string HostileServerProcess::encode(const std::string& value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and give a wrong index into
        // the hex table.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ',' || byte == '%' || byte <= 0x20 || byte >= 0x7F) {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

}  // namespace testsupport
