/*
 * Serves WebSocket connections through httplib and records what arrives, for tests to read or wait
 * on. The constructor installs the script and the routes, binds, then starts the listener;
 * handle() runs once per connection, logging each frame and sending the script's reply. The mutex
 * guards the script and the records, and each update of the records notifies the condition
 * variable that waitFor() sleeps on. The counts and lists only grow over the server's life.
 */
#include "support/WebSocketTestServer.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

WebSocketTestServer::WebSocketTestServer(Options givenOptions) : options(std::move(givenOptions)) {
    // The certificate path alone picks TLS; keyPath is used only then.
    if (options.certificatePath.empty()) {
        server = std::make_unique<httplib::Server>();
    } else {
        server =
            std::make_unique<httplib::SSLServer>(options.certificatePath.c_str(), options.keyPath.c_str());
    }
    if (!server->is_valid()) {
        throw std::runtime_error("WebSocketTestServer: server could not be set up");
    }
    // No heartbeat thread: it would write while the handler reads.
    server->set_websocket_ping_interval(0);
    const bool answerPings = options.answerPings;
    script = [answerPings](const std::string& received) { return defaultScript(received, answerPings); };

    const std::string subprotocol = options.subprotocol;
    auto selector = [subprotocol](const std::vector<std::string>& offered) {
        return offered.empty() ? std::string() : subprotocol;
    };
    auto handler = [this](const httplib::Request& request, httplib::ws::WebSocket& socket) {
        handle(request, socket);
    };
    server->WebSocket("/", handler, selector);
    server->WebSocket("/api/v1/public/websocket", handler, selector);

    // Bound before the thread starts, so boundPort no longer changes once clients are served.
    boundPort = server->bind_to_any_port("127.0.0.1");
    if (boundPort <= 0) {
        throw std::runtime_error("WebSocketTestServer: cannot bind a loopback port");
    }
    listener = std::thread([this] { server->listen_after_bind(); });
    server->wait_until_ready();
}

WebSocketTestServer::~WebSocketTestServer() {
    // Stopping lets the listener return. The join matters because handle() uses the mutex and the
    // records, which are destroyed after this body.
    server->stop();
    if (listener.joinable()) {
        listener.join();
    }
}

std::string WebSocketTestServer::url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(boundPort) + path;
}

void WebSocketTestServer::setScript(Script newScript) {
    std::lock_guard<std::mutex> lock(mutex);
    script = std::move(newScript);
}

WebSocketTestServer::Reply WebSocketTestServer::defaultScript(const std::string& received, bool answerPings) {
    Reply reply;
    // Parses without exceptions: bad JSON gives a discarded value, which is not an object, so the
    // reply stays empty.
    const auto message = nlohmann::json::parse(received, nullptr, false);
    if (!message.is_object()) {
        return reply;
    }
    if (message.contains("send") && message["send"].is_array()) {
        for (const auto& frame : message["send"]) {
            if (frame.is_string()) {
                reply.frames.push_back(frame.get<std::string>());
            }
        }
    }
    reply.close = message.value("close", false);
    // The pong goes behind any frames from "send": a ping that also sends ["a"] yields a, then the
    // pong.
    if (answerPings && message.value("action", "") == "ping") {
        reply.frames.push_back(R"({"action":"pong"})");
    }
    return reply;
}

void WebSocketTestServer::handle(const httplib::Request& request, httplib::ws::WebSocket& socket) {
    {
        // Recorded before the greeting goes out, so waitForConnections() can return before the
        // client has it.
        std::lock_guard<std::mutex> lock(mutex);
        paths.push_back(request.path);
        protocols.push_back(request.get_header_value("Sec-WebSocket-Protocol"));
        ++openedCount;
    }
    changed.notify_all();

    bool open = true;
    for (const auto& frame : options.greeting) {
        if (!socket.send(frame)) {
            // Skips the reading but still reaches the closed count below.
            open = false;
            break;
        }
    }
    std::string text;
    while (open && socket.read(text) != httplib::ws::Fail) {
        Script current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            receivedFrames.push_back(text);
            // Copied so that the script runs without the mutex: it may call accessors such as
            // received(), which lock it. A script set meanwhile applies from the next frame on.
            current = script;
        }
        changed.notify_all();
        // An empty script answers nothing and keeps the connection open.
        const Reply reply = current ? current(text) : Reply{};
        for (const auto& frame : reply.frames) {
            socket.send(frame);
        }
        if (reply.close) {
            socket.close();
            open = false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++closedCount;
    }
    changed.notify_all();
}

std::vector<std::string> WebSocketTestServer::received() const {
    std::lock_guard<std::mutex> lock(mutex);
    return receivedFrames;
}

std::vector<std::string> WebSocketTestServer::requestPaths() const {
    std::lock_guard<std::mutex> lock(mutex);
    return paths;
}

std::vector<std::string> WebSocketTestServer::offeredProtocols() const {
    std::lock_guard<std::mutex> lock(mutex);
    return protocols;
}

int WebSocketTestServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex);
    return openedCount;
}

int WebSocketTestServer::closedConnections() const {
    std::lock_guard<std::mutex> lock(mutex);
    return closedCount;
}

// The predicate runs with the mutex held, so it must read the members directly: an accessor would
// lock the same mutex again. On timeout the predicate's last result is returned.
template <typename Predicate>
bool WebSocketTestServer::waitFor(std::chrono::milliseconds timeout, Predicate predicate) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, predicate);
}

bool WebSocketTestServer::waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor(timeout, [&] { return receivedFrames.size() >= count; });
}

// Counts closed connections too: after two, waiting for 2 returns at once and the next one needs
// 3.
bool WebSocketTestServer::waitForConnections(int count, std::chrono::milliseconds timeout) const {
    return waitFor(timeout, [&] { return openedCount >= count; });
}

bool WebSocketTestServer::waitForClosed(int count, std::chrono::milliseconds timeout) const {
    return waitFor(timeout, [&] { return closedCount >= count; });
}
