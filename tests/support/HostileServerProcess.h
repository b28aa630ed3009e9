// Starts tests/support/hostile (orbalune-hostile-server) as a child process:
// an HTTPS and WebSocket server on a free loopback port with its own
// certificate authority, answering each route with a scripted broken or
// hostile behaviour (dripping, stalling, oversize or mislabelled bodies,
// malformed JSON, fragmented or huge WebSocket messages). Because it runs
// apart, the test process keeps its own signal settings and memory. See the
// program's header for the behaviours. Test thread only; the destructor
// stops the server.
#pragma once

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct HostileRoute {
    std::string path;       // exact request path, or a prefix ending in '*'
    std::string behaviour;  // "name[,key=value]...", e.g. "drip,interval_ms=1000,text=%7B%7D"
};

class HostileServerProcess {
public:
    HostileServerProcess() = default;
    ~HostileServerProcess();

    HostileServerProcess(const HostileServerProcess&) = delete;
    HostileServerProcess& operator=(const HostileServerProcess&) = delete;

    // The built program, and whether it exists.
    static std::string binaryPath();
    static bool available();

    // Starts the server and waits until it listens. False (with the log in
    // lastError()) when it does not come up within a few seconds.
    // `arguments` go to the program as they are (e.g. {"--max-tls", "1.0"}).
    bool start(const std::vector<HostileRoute>& routes, const std::string& defaultBehaviour = "",
               const std::vector<std::string>& arguments = {});
    void stop();

    int port() const { return listenPort; }
    // "https://localhost:<port>" and "wss://localhost:<port><path>"
    std::string baseUrl() const;
    std::string webSocketUrl(const std::string& path = "/api/v1/public/websocket") const;
    // The PEM file of the server's own CA.
    std::string caFile() const;
    const std::string& lastError() const { return error; }

    // The program's output so far, and its event lines without their tag:
    // lines("REQUEST ") gives "GET /target" for every request received.
    std::string log() const;
    std::vector<std::string> lines(const std::string& tag) const;
    // Waits until the output holds count lines with the tag; false on timeout.
    bool waitForLines(const std::string& tag, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Percent-encodes a behaviour value: ',', '%' and every byte outside
    // printable ASCII.
    static std::string encode(const std::string& value);

private:
    std::unique_ptr<TempDir> folder;
    std::unique_ptr<ChildProcess> process;
    int listenPort = 0;
    std::string error;
};

}  // namespace testsupport
