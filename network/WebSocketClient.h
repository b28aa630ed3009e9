// The client end of the realtime sign-in channel: one WebSocket connection
// (libwebsockets, TLS for wss:// and https:// URLs, certificates always
// verified) over which the server drives a browser sign-in. Held in a
// std::shared_ptr by the application, the WebSocket worker and the header.
// Threads: the worker thread runs connect, service (and with it every library
// callback), sendMessage; any thread may call disconnect, the state queries
// and cancelService; the main thread constructs, sets the callbacks and the
// test hooks before the first connection is requested, and destroys it after
// the worker has stopped.
// One client at a time per process: libwebsockets 4.1 keeps part of its TLS
// bookkeeping process-wide, and a library context that overlaps another one
// leaks its TLS context when destroyed (the library context lives from the
// first connect to the destructor).
#pragma once

#include "network/WebSocketMessageBuffer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct lws;
struct lws_context;
struct lws_protocols;
struct lws_sorted_usec_list;

namespace network {

class WebSocketClient {
public:
    enum class State : int {
        Disconnected = 0,
        Connecting = 1,
        Connected = 2,
        WaitingForLoginUrl = 3,
        WaitingForOAuthResult = 4,
        Authenticated = 5,
    };

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Timeouts by phase, and the keep-alive the client sends while connected.
    static constexpr std::int64_t kConnectTimeoutSeconds = 30;
    static constexpr std::int64_t kEstablishedTimeoutSeconds = 90;
    static constexpr std::int64_t kSessionTimeoutSeconds = 600;
    static constexpr std::int64_t kPingIntervalSeconds = 60;

    // Stores both; nothing is created until the first connect. The extra CA
    // file is the build setting's (buildsettings::caBundle) until replaced.
    WebSocketClient(std::string url, std::string subprotocol);
    // disconnect, then the library context goes. The worker must have stopped.
    ~WebSocketClient();

    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Callbacks: set them on the main thread before any connection is
    // requested. onConnected, onMessage and onError run on the worker thread;
    // onDisconnected runs on the thread that disconnected, with the state lock
    // held (it must not call back into the client).
    void setOnConnected(std::function<void()> callback);
    void setOnDisconnected(std::function<void()> callback);
    // Every parsed message that has a string "action", the client's own
    // reaction already done.
    void setOnMessage(std::function<void(const nlohmann::json&)> callback);
    void setOnError(std::function<void(const std::string&)> callback);

    // Starts a connection. True when the library accepted the request (the
    // connection is then still being established); false when a connection is
    // already there or under way, or the context, URL or library refused
    // (onError says which). Worker thread.
    bool connect();
    // Closes the connection and returns to Disconnected; only a debug line when
    // already disconnected. The socket itself is closed on the worker thread
    // by the next service call, which this wakes. Any thread.
    void disconnect();
    // checkTimeout, the due keep-alive ping, then one library service pass.
    // timeoutMs <= 0 never waits; a positive value lets the library wait until
    // its next event or cancelService, for at most timeoutMs. Returns the
    // library's result, 0 without a context or on an exception. Worker thread.
    int service(int timeoutMs);
    // Queues the message, serialised compactly, as the one pending text frame
    // (replacing an unsent one) and asks for a writable callback. Dropped with
    // a warning when not connected. Worker thread.
    void sendMessage(const nlohmann::json& message);
    // Wakes a service call that waits inside the library. False when there is
    // no context yet. Any thread.
    bool cancelService();
    // Whether the library context exists (from the first connect on); without
    // one, service returns at once. Any thread.
    bool hasContext() const;

    // State queries, any thread.
    State getState() const;
    // True from establishment until disconnect.
    bool isConnected() const { return connected.load(); }
    const std::string& getUrl() const { return url; }
    const std::string& getSubprotocol() const { return subprotocol; }

    // Parses one received text and dispatches it. Worker thread.
    void handleMessage(const std::string& text);
    // Closes the connection when the current timeout has run out. Worker thread.
    void checkTimeout();

    // The protocol callback libwebsockets runs from inside service.
    static int callback(lws* connection, int reason, void* user, void* in, std::size_t len);

    // Replaces the build setting's extra CA file (PEM); "" for the system
    // store alone. Main thread, before the first connect.
    void setCaBundle(std::string path);
    // The host (and ":port" when not 443) whose https pages a "login_url"
    // message may open: the web portal's, the build setting's until
    // replaced. Main thread, before the first connect.
    void setPortalHost(std::string host);

    // A "login_url" is opened only when it is an https URL on the portal host
    // of at most kMaxLoginUrlBytes printable ASCII characters (no backslash),
    // and only the first one after each connect: one browser page per
    // sign-in the user started. Returns why a URL is refused, or nullptr.
    static const char* loginUrlRefusal(const std::string& loginUrl, const std::string& portalHost);
    static constexpr std::size_t kMaxLoginUrlBytes = 2048;
    // Test hook: the clock every timeout and the ping interval are measured
    // with. Main thread, before the first connect.
    void setClock(Clock clock);

    // Texts as they are logged: the value of every "jwt" member replaced by
    // "[REDACTED]"; a text that is not JSON is shown by its size alone.
    static std::string redactForLog(const std::string& text, int indent = -1);
    static std::string redactForLog(const nlohmann::json& message, int indent = -1);
    // What a log line shows of a message: its redacted form, cut after
    // maxLoggedMessageBytes with "... (truncated)" as logged response bodies
    // are; a message longer than maxMessageBytesParsedForLog is shown by its
    // size alone and not parsed for the log at all.
    static std::string shownInLog(const std::string& text, int indent = -1);
    static constexpr std::size_t maxLoggedMessageBytes = 500;
    static constexpr std::size_t maxMessageBytesParsedForLog = 64 * 1024;

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    void updateState(State newState);
    void updateStateLocked(State newState);  // state mutex held
    void resetTimeout(std::int64_t seconds);
    void disconnectLocked(std::unique_lock<std::mutex>& lock);
    void connectionGone(lws* connection);
    void closeRequestedConnection();
    void sendPingIfDue();
    void reportError(const std::string& text);
    TimePoint now() const { return clock(); }
    void handleEstablished(lws* connection);
    void handleWritable(lws* connection);

    // Configuration, fixed before the first connect.
    const std::string url;
    const std::string subprotocol;
    std::string caBundle;
    std::string portalHost;
    Clock clock;
    std::vector<lws_protocols> protocols;
    // Bounds a waiting service call; used by the worker thread only.
    std::unique_ptr<lws_sorted_usec_list> serviceTimer;

    // Callbacks, set before the first connect.
    std::function<void()> onConnected;
    std::function<void()> onDisconnected;
    std::function<void(const nlohmann::json&)> onMessage;
    std::function<void(const std::string&)> onError;

    // Guarded by stateMutex.
    mutable std::mutex stateMutex;
    State state = State::Disconnected;
    lws_context* context = nullptr;
    lws* connection = nullptr;         // the one connection, once initiated
    lws* closingConnection = nullptr;  // disconnected; closed by the next service
    TimePoint lastActivity{};
    std::int64_t timeoutSeconds = kConnectTimeoutSeconds;
    bool timeoutEnabled = false;
    TimePoint lastPing{};

    std::atomic<bool> connected{false};

    // The message being received; worker thread only.
    WebSocketMessageBuffer incoming;
    // Whether a login URL was opened since the last connect; worker thread only.
    bool loginUrlOpened = false;

    // Guarded by sendMutex.
    std::mutex sendMutex;
    std::vector<char> pendingMessage;
};

}  // namespace network
