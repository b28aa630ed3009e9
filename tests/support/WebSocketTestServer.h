// A loopback WebSocket server for tests of the sign-in channel (cpp-httplib's
// WebSocket support, TLS when given a certificate). It accepts the routes "/"
// and "/api/v1/public/websocket", selects the subprotocol it is told to when
// the client offers it, sends its greeting frames on each connection and
// answers every received text frame through a script. All socket I/O runs on
// the server's connection thread; tests read what it saw through the
// accessors, from any thread.
//
// The default script: {"send": ["frame", ...]} makes the server send each
// string as one text frame (raw, so it need not be JSON); {"close": true}
// closes the connection; {"action": "ping"} is answered with
// {"action": "pong"} while answerPings is set.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class WebSocketTestServer {
public:
    struct Reply {
        std::vector<std::string> frames;
        bool close = false;
    };
    using Script = std::function<Reply(const std::string& received)>;

    struct Options {
        // Both empty: a plain ws:// server.
        std::string certificatePath;
        std::string keyPath;
        // Answered whenever the client offers any subprotocol ("" answers
        // none), so a test can also answer one that was not offered.
        std::string subprotocol = "quorvex";
        std::vector<std::string> greeting;
        bool answerPings = true;
    };

    explicit WebSocketTestServer(Options options);
    // Stops listening and waits for open connections to end: close clients
    // first.
    ~WebSocketTestServer();

    WebSocketTestServer(const WebSocketTestServer&) = delete;
    WebSocketTestServer& operator=(const WebSocketTestServer&) = delete;

    int port() const { return boundPort; }
    // scheme://127.0.0.1:port + path
    std::string url(const std::string& scheme, const std::string& path = "/api/v1/public/websocket") const;

    // Replaces the default script. Set before clients connect.
    void setScript(Script script);

    // What the server saw.
    std::vector<std::string> received() const;
    std::vector<std::string> requestPaths() const;
    std::vector<std::string> offeredProtocols() const;  // per connection, as sent
    int connections() const;
    int closedConnections() const;

    // Wait for a condition on what the server saw; false on timeout.
    bool waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForConnections(int count, std::chrono::milliseconds timeout) const;
    bool waitForClosed(int count, std::chrono::milliseconds timeout) const;

    static Reply defaultScript(const std::string& received, bool answerPings);

private:
    void handle(const httplib::Request& request, httplib::ws::WebSocket& socket);
    template <typename Predicate>
    bool waitFor(std::chrono::milliseconds timeout, Predicate predicate) const;

    const Options options;
    std::unique_ptr<httplib::Server> server;
    int boundPort = -1;
    std::thread listener;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Script script;                            // guarded by mutex
    std::vector<std::string> receivedFrames;  // guarded by mutex
    std::vector<std::string> paths;           // guarded by mutex
    std::vector<std::string> protocols;       // guarded by mutex
    int openedCount = 0;                      // guarded by mutex
    int closedCount = 0;                      // guarded by mutex
};
