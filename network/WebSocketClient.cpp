/*
 * Runs a browser sign-in over one WebSocket. connect starts the handshake, and repeated service
 * calls let the library report progress through callback, which hands whole messages to
 * handleMessage and so moves the state on. Outgoing JSON waits in a single slot until the socket
 * is writable. The connection handles and the state are guarded by stateMutex, the outgoing slot
 * by sendMutex, and the two are taken one after the other, not nested. disconnect only parks the
 * handle; the next service or connect call asks the library to close it.
 */
#include "network/WebSocketClient.h"

#include "api/ApiError.h"

#include "platform/BuildSettings.h"
#include "platform/ControlCharacters.h"
#include "platform/HttpsUrl.h"
#include "platform/Platform.h"

#include <libwebsockets.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

namespace network {

namespace {

constexpr std::size_t kReceiveBufferSize = 4096;
constexpr const char* kRedacted = "[REDACTED]";

// The service timer only ends the library's wait; it has nothing to do.
void serviceTimerFired(lws_sorted_usec_list_t*) {}

// The caller is C code, so the handlers behind this function catch what the user's callbacks throw
// instead of letting it unwind through the library.
int libraryCallback(lws* connection, lws_callback_reasons reason, void* user, void* in, size_t len) {
    return WebSocketClient::callback(connection, static_cast<int>(reason), user, in, len);
}

// libwebsockets writes its own errors and warnings to stderr; they belong in
// the application's log like everything else. Set once for the process.
void emitLibraryLog(int level, const char* line) {
    // A null line counts as empty. The line end is removed before the escaping below, so it is not
    // treated as part of the text.
    std::string text(line != nullptr ? line : "");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // The library quotes what peers sent (a status line, a header).
    text = platform::escapedForLog(text);
    // level is a bit mask, hence the & test. The library's errors become warnings here and its
    // warnings become debug lines.
    if (level & LLL_ERR) {
        logWarn("WebSocketClient::libraryLog: %s", text.c_str());
    } else {
        logDebug("WebSocketClient::libraryLog: %s", text.c_str());
    }
}

// connect calls this before it creates the context, so messages from the creation itself already
// reach the application's log.
void routeLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { lws_set_log_level(LLL_ERR | LLL_WARN, emitLibraryLog); });
}

// Walks the tree in place and replaces the value of a member named exactly "jwt", whatever its
// type and depth: {"a":[{"jwt":"x"}]} becomes {"a":[{"jwt":"[REDACTED]"}]}. A replaced value is
// not descended into. Another member that must stay out of the log has to be added to this
// comparison.
void redactMembers(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "jwt") {
                it.value() = kRedacted;
            } else {
                redactMembers(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            redactMembers(element);
        }
    }
}

// The reasons that should come with a client. The answer only picks the log level when callback
// finds none; it does not change how the event is handled.
bool isCriticalReason(int reason) {
    return reason == LWS_CALLBACK_CLIENT_CONNECTION_ERROR || reason == LWS_CALLBACK_CLIENT_ESTABLISHED ||
           reason == LWS_CALLBACK_CLIENT_RECEIVE || reason == LWS_CALLBACK_CLIENT_WRITEABLE ||
           reason == LWS_CALLBACK_CLIENT_CLOSED;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// What a log line shows of a login URL: escaped, and cut like a logged body.
constexpr std::size_t kMaxLoggedUrlBytes = 500;

// The cut is made on the raw bytes before escaping, so it cannot split an escape, and the logged
// text may come out longer than the limit.
std::string loginUrlForLog(const std::string& loginUrl) {
    if (loginUrl.size() > kMaxLoggedUrlBytes) {
        return platform::escapedForLog(std::string_view(loginUrl).substr(0, kMaxLoggedUrlBytes)) +
               "... (truncated)";
    }
    return platform::escapedForLog(loginUrl);
}

// Changes A to Z only and ignores the locale, which is what comparing host names needs.
std::string lowercase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

// Fills the protocol table and touches no network. The library keeps using the table and the name
// it points to while the context lives, so neither protocols nor subprotocol may change after
// that. The timer entry is value-initialised to zeros, the form the library expects of an entry
// that is not scheduled.
WebSocketClient::WebSocketClient(std::string url, std::string subprotocol)
    : url(std::move(url)),
      subprotocol(std::move(subprotocol)),
      caBundle(buildsettings::caBundle),
      portalHost(buildsettings::portalHost),
      clock([] { return std::chrono::steady_clock::now(); }),
      serviceTimer(std::make_unique<lws_sorted_usec_list>()) {
    lws_protocols protocol{};
    // The this-> is needed: the parameter of the same name has been moved from and ends with the
    // constructor, while the table needs a pointer that stays valid.
    protocol.name = this->subprotocol.c_str();
    protocol.callback = libraryCallback;
    protocol.per_session_data_size = 0;
    protocol.rx_buffer_size = kReceiveBufferSize;
    protocols.push_back(protocol);
    protocols.push_back(lws_protocols{});  // terminator
}

// disconnect comes first, so an open connection is still announced through onDisconnected; only
// then are the callbacks dropped.
WebSocketClient::~WebSocketClient() {
    disconnect();
    // Closing the context runs the library's close callbacks; nobody is
    // listening any more.
    onConnected = nullptr;
    onDisconnected = nullptr;
    onMessage = nullptr;
    onError = nullptr;
    // The context is copied out and destroyed without stateMutex, because destroying it runs
    // callback, and connectionGone locks that mutex. Holding it here would deadlock.
    lws_context* doomed = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        doomed = context;
        closingConnection = nullptr;
    }
    if (doomed != nullptr) {
        // A scheduled timer is linked into the context's list. It is taken out before the context
        // goes and before serviceTimer is freed with this object.
        lws_sul_schedule(doomed, 0, serviceTimer.get(), serviceTimerFired, LWS_SET_TIMER_USEC_CANCEL);
        lws_context_destroy(doomed);
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    context = nullptr;
}

void WebSocketClient::setOnConnected(std::function<void()> callback) { onConnected = std::move(callback); }
void WebSocketClient::setOnDisconnected(std::function<void()> callback) {
    onDisconnected = std::move(callback);
}
void WebSocketClient::setOnMessage(std::function<void(const nlohmann::json&)> callback) {
    onMessage = std::move(callback);
}
void WebSocketClient::setOnError(std::function<void(const std::string&)> callback) {
    onError = std::move(callback);
}
// Read when connect creates the context. Once one exists it is reused until the destructor, so a
// path set later has no effect.
void WebSocketClient::setCaBundle(std::string path) { caBundle = std::move(path); }
void WebSocketClient::setPortalHost(std::string host) { portalHost = std::move(host); }

const char* WebSocketClient::loginUrlRefusal(const std::string& loginUrl, const std::string& portalHost) {
    if (loginUrl.size() > kMaxLoginUrlBytes) {
        return "too long";
    }
    for (const unsigned char c : loginUrl) {
        // A URL from the service arrives percent-encoded; anything else is
        // read one way here and another way by the browser.
        if (c <= ' ' || c >= 0x7F || c == '\\') {
            return "not printable ASCII";
        }
    }
    const std::optional<platform::HttpsUrl> parsed = platform::parseHttpsUrl(loginUrl);
    // The prefix is tested apart from the parser and case-sensitively, so the scheme does not
    // depend on what else the parser accepts.
    if (!startsWith(loginUrl, "https://") || !parsed) {
        return "not an https URL";
    }
    const std::optional<platform::HttpsUrl> portal = platform::parseHttpsUrl("https://" + portalHost);
    // The setting is parsed as a URL of its own so that its port is compared as well. A target
    // other than "/" means that the setting carries more than a host and port. An empty or
    // unusable setting matches nothing, so the login URL is then refused rather than let through.
    if (portalHost.empty() || !portal || portal->target != "/" ||
        lowercase(parsed->host) != lowercase(portal->host) || parsed->port != portal->port) {
        return "not on the portal host";
    }
    return nullptr;
}
void WebSocketClient::setClock(Clock newClock) { clock = std::move(newClock); }

WebSocketClient::State WebSocketClient::getState() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return state;
}

// Callers release stateMutex and sendMutex first, so the handler may call getState or sendMessage
// without blocking on itself. What the handler throws is dropped.
void WebSocketClient::reportError(const std::string& text) {
    if (!onError) {
        return;
    }
    // This may run inside the library's callback: nothing may unwind into it.
    try {
        onError(text);
    } catch (...) {
    }
}

// True means that the library took the attempt, not that the socket is open: that is reported
// later by callback while service runs. A client that is not Disconnected is left as it is and
// gets false; other failures also go to onError, with the state back at Disconnected. It calls
// into the library, so it belongs on the thread that runs service.
bool WebSocketClient::connect() {
    logInfo("WebSocketClient::connect: Attempting to connect (URL: %s, Subprotocol: %s)", url.c_str(),
            subprotocol.c_str());
    // Deals with a handle parked by an earlier disconnect, so the slot is free for this attempt.
    // It locks stateMutex itself and therefore has to come before the lock below.
    closeRequestedConnection();

    std::unique_lock<std::mutex> lock(stateMutex);
    if (state != State::Disconnected) {
        logWarn("WebSocketClient::connect: Already connected or connecting (state: %d)",
                static_cast<int>(state));
        return false;
    }
    // A new sign-in: its login URL may be opened.
    loginUrlOpened = false;
    logInfo("WebSocketClient::connect: State transition: Disconnected -> Connecting");
    updateStateLocked(State::Connecting);

    // Expects the lock to be held and gives it up before the error handler runs. The caller must
    // return at once afterwards, since the state is no longer protected.
    auto fail = [&](const std::string& errorText) {
        updateStateLocked(State::Disconnected);
        lock.unlock();
        reportError(errorText);
        return false;
    };

    if (context != nullptr) {
        logInfo("WebSocketClient::connect: Using existing libwebsockets context");
    } else {
        logInfo("WebSocketClient::connect: Creating libwebsockets context");
        try {
            routeLibraryLog();
            lws_context_creation_info info;
            std::memset(&info, 0, sizeof(info));
            info.port = CONTEXT_PORT_NO_LISTEN;
            info.protocols = protocols.data();
            info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
            info.fd_limit_per_thread = 3;
            // callback compares its user argument with this pointer before it treats the argument
            // as a client.
            info.user = this;
            // The system store is always loaded; an extra file adds to it.
            // Without one, name the system bundle file, so the library does
            // not fall back to its built-in relative certificate folder.
            const char* defaultFile = X509_get_default_cert_file();
            info.client_ssl_ca_filepath = !caBundle.empty() ? caBundle.c_str() : defaultFile;
            context = lws_create_context(&info);
        } catch (const std::exception& e) {
            logError("WebSocketClient::connect: Exception creating context: %s", e.what());
            return fail(std::string("Exception creating context: ") + e.what());
        } catch (...) {
            logError("WebSocketClient::connect: Unknown error creating libwebsockets context");
            return fail("Unknown error creating libwebsockets context");
        }
        if (context == nullptr) {
            logError("WebSocketClient::connect: Failed to create libwebsockets context");
            return fail("Failed to create libwebsockets context");
        }
        logInfo("WebSocketClient::connect: libwebsockets context created successfully");
    }

    const bool useTls =
        (url.size() > 5 && startsWith(url, "wss://")) || (url.size() >= 8 && startsWith(url, "https://"));

    logInfo("WebSocketClient::connect: Parsing URL: %s", url.c_str());
    // lws_parse_uri splits the text in place and returns pointers into it, so it gets a writable,
    // terminated copy. scheme, host and parsedPath point into buffer, which must stay alive and
    // unchanged until the library call below has returned.
    std::vector<char> buffer(url.begin(), url.end());
    buffer.push_back('\0');
    const char* scheme = nullptr;
    const char* host = nullptr;
    const char* parsedPath = nullptr;
    int port = 0;
    std::string path;
    try {
        // The library splits anything; a URL without a host or with a port
        // out of range is refused here.
        if (lws_parse_uri(buffer.data(), &scheme, &host, &port, &parsedPath) != 0 || host == nullptr ||
            host[0] == '\0' || port <= 0 || port > 65535) {
            logError("WebSocketClient::connect: Failed to parse WebSocket URL: %s", url.c_str());
            return fail("Failed to parse WebSocket URL");
        }
        path = parsedPath != nullptr ? parsedPath : "";
        if (path.empty()) {
            path = "/";
        } else if (path[0] != '/') {
            path.insert(path.begin(), '/');
        }
    } catch (const std::exception& e) {
        logError("WebSocketClient::connect: Exception parsing URL: %s", e.what());
        return fail(std::string("Exception parsing URL: ") + e.what());
    } catch (...) {
        logError("WebSocketClient::connect: Unknown error parsing WebSocket URL");
        return fail("Unknown error parsing WebSocket URL");
    }

    logInfo("WebSocketClient::connect: Endpoint information - Protocol: %s, Address: %s, Port: %d, Path: %s",
            scheme != nullptr ? scheme : "null", host != nullptr ? host : "null", port, path.c_str());
    if (useTls) {
        logInfo("WebSocketClient::connect: SSL/TLS connection enabled (wss://)");
    } else {
        logInfo("WebSocketClient::connect: Plain connection (ws://)");
    }

    // The Host header carries the port unless it is the scheme's default:
    // servers build their own URLs (the login URL among them) from it.
    std::string hostHeader = std::strchr(host, ':') != nullptr ? "[" + std::string(host) + "]" : host;
    // With TLS, port 443 is left out and 8443 gives "host:8443". An IPv6 address, known by its
    // colons, was put in brackets above so that its port stays distinguishable: "[::1]:8443".
    if (port != (useTls ? 443 : 80)) {
        hostHeader += ":" + std::to_string(port);
    }

    // Zeroed so that fields not set here keep the library's defaults. The strings are borrowed
    // from buffer, path, hostHeader and subprotocol, all of which outlive the call that uses them.
    lws_client_connect_info info;
    std::memset(&info, 0, sizeof(info));
    info.context = context;
    info.address = host;
    info.port = port;
    info.path = path.c_str();
    info.host = hostHeader.c_str();
    info.origin = host;
    info.ssl_connection = useTls ? LCCSCF_USE_SSL : 0;
    info.protocol = subprotocol.c_str();
    info.local_protocol_name = subprotocol.c_str();
    // Comes back as the user argument of callback for this connection. The protocol asks for no
    // session data, so the library puts no memory of its own there.
    info.userdata = this;
    // The handle is taken from the return value under the state lock rather
    // than written by the library into the member while the lock is free.
    info.pwsi = nullptr;

    logInfo("WebSocketClient::connect: Connection parameters - Subprotocol: %s, Timeout: %lld seconds",
            subprotocol.c_str(), static_cast<long long>(kConnectTimeoutSeconds));
    // The timeout is armed before the library call. That call can already establish the
    // connection, and the timeout handleEstablished sets must not be overwritten afterwards.
    timeoutSeconds = kConnectTimeoutSeconds;
    timeoutEnabled = true;
    lastActivity = now();

    // Handlers behind callback lock stateMutex, which is not recursive, so the library has to be
    // entered without it.
    lock.unlock();
    logInfo("WebSocketClient::connect: Initiating WebSocket connection...");
    logInfo(
        "WebSocketClient::connect: Final connection parameters - Address: %s, Port: %d, Path: %s, SSL: %s",
        host, port, path.c_str(), useTls ? "yes" : "no");
    // The library may run callback (and with it disconnect) before returning.
    lws* created = lws_client_connect_via_info(&info);

    lock.lock();
    if (created == nullptr) {
        logError("WebSocketClient::connect: Failed to initiate WebSocket connection");
        // callback may have reported the failure during the call and run disconnect. The state is
        // then already back and onDisconnected has been told, so only the error is left to report;
        // otherwise fail resets the state too.
        if (state == State::Disconnected) {
            lock.unlock();
            reportError("Failed to initiate WebSocket connection");
            return false;
        }
        return fail("Failed to initiate WebSocket connection");
    }
    if (state == State::Disconnected) {
        // Disconnected from another thread while the library was connecting.
        closingConnection = created;
    } else {
        connection = created;
    }
    logInfo("WebSocketClient::connect: Connection initiation successful, waiting for establishment");
    return true;
}

void WebSocketClient::disconnect() {
    std::unique_lock<std::mutex> lock(stateMutex);
    disconnectLocked(lock);
}

// Expects stateMutex to be held; the unnamed parameter is there to make callers show their lock.
// The lock stays held while onDisconnected runs, so that handler must not call getState,
// sendMessage or disconnect on this client. When already Disconnected nothing happens, so one
// connection is announced as ended once even if several paths arrive here.
void WebSocketClient::disconnectLocked(std::unique_lock<std::mutex>&) {
    if (state == State::Disconnected) {
        logDebug("WebSocketClient::disconnect: Already disconnected");
        return;
    }
    logInfo("WebSocketClient::disconnect: Disconnecting (current state: %d)", static_cast<int>(state));
    timeoutEnabled = false;
    if (connection != nullptr) {
        logInfo("WebSocketClient::disconnect: Closing WebSocket connection");
        // The library is not thread-safe: the socket is closed by the worker's
        // next service call, which is woken for it.
        closingConnection = connection;
        connection = nullptr;
        if (context != nullptr) {
            // This call may be made from another thread. It makes a waiting lws_service return,
            // and the following service call then finds the parked handle.
            lws_cancel_service(context);
        }
    }
    connected = false;
    updateStateLocked(State::Disconnected);
    logInfo("WebSocketClient::disconnect: State transition to Disconnected");
    if (onDisconnected) {
        try {
            onDisconnected();
        } catch (...) {
            // Callers of disconnect expect it not to throw.
        }
    }
}

// LWS_TO_KILL_ASYNC marks the connection to be closed in a later service round instead of inside
// this call, so callback does not run while stateMutex is held. Call it from the service thread
// only.
void WebSocketClient::closeRequestedConnection() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (closingConnection != nullptr) {
        lws_set_timeout(closingConnection, NO_PENDING_TIMEOUT, LWS_TO_KILL_ASYNC);
        closingConnection = nullptr;
    }
}

// Clears only a slot that names this very connection, so the late end of an old one cannot wipe
// the handle of a newer one. It may run twice for one connection, on its close and on its
// destruction; the second run finds nothing.
void WebSocketClient::connectionGone(lws* gone) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (connection == gone) {
        connection = nullptr;
    }
    if (closingConnection == gone) {
        closingConnection = nullptr;
    }
}

// The order matters: a connection given up by checkTimeout is parked and then marked for closing
// in the same call, and a due ping is queued before the wait, so it can go out during it. Returns
// the library's result, or 0 without a context or after an exception.
int WebSocketClient::service(int timeoutMs) {
    try {
        checkTimeout();
        closeRequestedConnection();
        sendPingIfDue();
        lws_context* current = nullptr;
        {
            // The lock covers the copy only. lws_service runs callback, whose handlers lock
            // stateMutex themselves.
            std::lock_guard<std::mutex> lock(stateMutex);
            current = context;
        }
        if (current == nullptr) {
            return 0;
        }
        // The library reads 0 as "wait until the next event" and a negative
        // value as "do not wait"; its own timeout argument is ignored, so a
        // timer of ours ends the wait at the latest after timeoutMs.
        if (timeoutMs > 0) {
            // A timeout of 50 ms is scheduled as 50000 microseconds. Scheduling the same entry
            // again replaces its old deadline, so one left over from a wait that ended early does
            // not cut this one short.
            lws_sul_schedule(current, 0, serviceTimer.get(), serviceTimerFired,
                             static_cast<lws_usec_t>(timeoutMs) * LWS_US_PER_MS);
        }
        const int events = lws_service(current, timeoutMs <= 0 ? -1 : 0);
        if (events > 0) {
            logDebug("WebSocketClient::service: Processed %d events (timeout: %d ms)", events, timeoutMs);
        }
        return events;
    } catch (const std::exception& e) {
        logError("WebSocketClient::service: Exception: %s", e.what());
    } catch (...) {
        logError("WebSocketClient::service: Unknown exception");
    }
    return 0;
}

bool WebSocketClient::hasContext() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return context != nullptr;
}

// Ends a wait in service from another thread. False means that there is no context yet, so nothing
// could be woken.
bool WebSocketClient::cancelService() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (context == nullptr) {
        return false;
    }
    lws_cancel_service(context);
    return true;
}

// When a message is already waiting, lastPing is left alone, so the ping stays due and the next
// service call tries again. Each mutex is released before the other is taken, and both are free
// before sendMessage, which locks them itself.
void WebSocketClient::sendPingIfDue() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!connected || connection == nullptr || state == State::Disconnected ||
            state == State::Connecting) {
            return;
        }
        if (now() - lastPing < std::chrono::seconds(kPingIntervalSeconds)) {
            return;
        }
    }
    {
        // Never push out a frame the caller is waiting to send.
        std::lock_guard<std::mutex> lock(sendMutex);
        if (!pendingMessage.empty()) {
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Noted before the sending, so a ping that fails is not repeated until a whole interval
        // has passed.
        lastPing = now();
    }
    sendMessage(nlohmann::json{{"action", "ping"}});
}

// Stores the text and asks the library for a writable event; handleWritable does the sending. The
// slot holds one message, so a second call before that event replaces the first. Without an open
// connection the message is dropped with a warning and onError is not called.
void WebSocketClient::sendMessage(const nlohmann::json& message) {
    lws* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        target = connection;
    }
    std::unique_lock<std::mutex> sendLock(sendMutex);
    const bool isConnected = connected.load();
    if (target == nullptr || !isConnected) {
        logWarn("WebSocketClient::sendMessage: Cannot send message - not connected (wsi: %p, connected: %s)",
                static_cast<void*>(target), isConnected ? "true" : "false");
        return;
    }
    std::string errorText;
    try {
        // dump throws for a string that is not valid UTF-8. That happens before pendingMessage is
        // touched, so a message already waiting there survives.
        const std::string text = message.dump();
        logInfo("WebSocketClient::sendMessage: Sending message to server (%zu bytes): %s", text.size(),
                shownInLog(text).c_str());
        logInfo("WebSocketClient::sendMessage: Message JSON:\n%s", shownInLog(text, 2).c_str());
        // The slot is filled before the event is requested, so handleWritable finds the whole
        // message however soon the event comes.
        pendingMessage.assign(text.begin(), text.end());
        sendLock.unlock();
        lws_callback_on_writable(target);
        return;
    } catch (const nlohmann::json::exception& e) {
        logError("WebSocketClient::sendMessage: JSON serialization error: %s", e.what());
        errorText = std::string("JSON serialization error: ") + e.what();
    } catch (const std::exception& e) {
        logError("WebSocketClient::sendMessage: Error sending message: %s", e.what());
        errorText = std::string("Error sending message: ") + e.what();
    } catch (...) {
        logError("WebSocketClient::sendMessage: Unknown error sending message");
        errorText = "Unknown error sending message";
    }
    // Reached only after an exception. The mutex is let go so that the error handler may call
    // sendMessage.
    if (sendLock.owns_lock()) {
        sendLock.unlock();
    }
    reportError(errorText);
}

// Entered by the library during service, connection start and context destruction. An event
// without a connection has no context to compare with and is handled as having no client. Handled
// events also end in lws_callback_http_dummy, which supplies the library's default reaction and
// the return value.
int WebSocketClient::callback(lws* connection, int reason, void* user, void* in, std::size_t len) {
    auto* self = static_cast<WebSocketClient*>(user);
    // For some reasons the library passes other things as user (an SSL
    // context, for one): only the context's own client is trusted.
    if (self != nullptr) {
        lws_context* owner = connection != nullptr ? lws_get_context(connection) : nullptr;
        if (owner == nullptr || lws_context_user(owner) != user) {
            self = nullptr;
        }
    }
    const auto libraryReason = static_cast<lws_callback_reasons>(reason);
    if (self == nullptr) {
        if (isCriticalReason(reason)) {
            logError("WebSocketClient::callback: Invalid client instance for critical callback (reason: %d)",
                     reason);
        } else {
            logDebug("WebSocketClient::callback: No client instance (reason: %d) - likely system callback",
                     reason);
        }
        return lws_callback_http_dummy(connection, libraryReason, user, in, len);
    }

    logDebug("WebSocketClient::callback: Callback reason: %d", reason);
    switch (reason) {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
            const std::string text =
                in != nullptr ? std::string(static_cast<const char*>(in)) : std::string("Connection error");
            logError("WebSocketClient::callback: LWS_CALLBACK_CLIENT_CONNECTION_ERROR - %s",
                     platform::escapedForLog(text).c_str());
            // The handle is forgotten first, so disconnect does not park a connection that the
            // library is already taking down. The error comes last, when the state is Disconnected
            // and the lock is free.
            self->connectionGone(connection);
            self->disconnect();
            self->reportError(text);
            break;
        }
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            logInfo("WebSocketClient::callback: LWS_CALLBACK_CLIENT_ESTABLISHED - Connection established");
            self->handleEstablished(connection);
            break;
        case LWS_CALLBACK_CLIENT_RECEIVE: {
            // A message comes in parts (fragments, and frames larger than the
            // receive buffer); it is handled once, whole.
            const auto outcome =
                self->incoming.add(static_cast<const char*>(in), len, lws_is_final_fragment(connection) != 0);
            if (outcome == WebSocketMessageBuffer::Outcome::Partial) {
                logDebug("WebSocketClient::callback: Received part of a message (%zu bytes)", len);
                break;
            }
            // Only the oversized message is lost; the connection stays open and later messages are
            // handled as usual.
            if (outcome == WebSocketMessageBuffer::Outcome::Dropped) {
                logWarn("WebSocketClient::callback: Dropped a message of %zu bytes (more than %zu)",
                        self->incoming.droppedBytes(), WebSocketMessageBuffer::maxMessageBytes);
                break;
            }
            const std::string text = self->incoming.take();
            logInfo("WebSocketClient::callback: LWS_CALLBACK_CLIENT_RECEIVE - Received %zu bytes",
                    text.size());
            logInfo("WebSocketClient::callback: Raw message: %s", shownInLog(text).c_str());
            if (self->getState() == State::Disconnected) {
                // Frames still buffered when the connection was given up.
                logDebug("WebSocketClient::callback: Ignoring message received after disconnect");
                break;
            }
            self->handleMessage(text);
            break;
        }
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            logDebug("WebSocketClient::callback: LWS_CALLBACK_CLIENT_WRITEABLE - Socket is writable");
            self->handleWritable(connection);
            break;
        case LWS_CALLBACK_CLIENT_CLOSED:
            logInfo("WebSocketClient::callback: LWS_CALLBACK_CLIENT_CLOSED - Connection closed");
            // After a close this client asked for, the state is already Disconnected, and
            // disconnect returns without calling onDisconnected a second time.
            self->connectionGone(connection);
            self->disconnect();
            break;
        case LWS_CALLBACK_WSI_DESTROY:
            // The handle must not outlive the connection it names.
            self->connectionGone(connection);
            break;
        default:
            logDebug("WebSocketClient::callback: Unhandled callback reason: %d", reason);
            break;
    }
    return lws_callback_http_dummy(connection, libraryReason, user, in, len);
}

void WebSocketClient::handleEstablished(lws* established) {
    incoming.reset();  // nothing of an earlier connection carries over
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (state == State::Disconnected) {
            // Given up from another thread while the handshake ran; the
            // pending close takes it down.
            return;
        }
        // The handle is stored here as well as in connect, because this can run while connect is
        // still inside the library call and has not stored it yet. connected changes together with
        // the handle under the lock, since sendMessage needs both.
        connected = true;
        connection = established;
        updateStateLocked(State::Connected);
        timeoutSeconds = kEstablishedTimeoutSeconds;
        timeoutEnabled = true;
        lastActivity = now();
        lastPing = lastActivity;
    }
    // Called after the lock has ended and the state is complete, so the handler can send its first
    // message right away.
    if (onConnected) {
        try {
            onConnected();
        } catch (...) {
            // Nothing may unwind into the library.
        }
    }
}

void WebSocketClient::handleWritable(lws* target) {
    std::string errorText;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        // A writable event can come with nothing waiting; it is then ignored.
        if (pendingMessage.empty()) {
            return;
        }
        const std::string text(pendingMessage.begin(), pendingMessage.end());
        logInfo("WebSocketClient::callback: Writing message to server (%zu bytes): %s", text.size(),
                shownInLog(text).c_str());
        // The library writes the frame header into the LWS_PRE bytes in front of the payload, so
        // they must belong to the buffer. A text of 5 bytes takes LWS_PRE + 5, and the pointer
        // handed over is that of the text, not of the buffer.
        std::vector<unsigned char> frame(LWS_PRE + text.size());
        std::memcpy(frame.data() + LWS_PRE, text.data(), text.size());
        const int written = lws_write(target, frame.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT);
        if (written < 0) {
            logError("WebSocketClient::callback: Failed to write message to server (returned %d)", written);
            errorText = "Failed to write message";
        } else {
            logInfo("WebSocketClient::callback: Successfully wrote %d bytes to server", written);
        }
        // Emptied after a failed write too: the message is reported, not retried. An occupied slot
        // would also keep sendPingIfDue from sending.
        pendingMessage.clear();
    }
    if (!errorText.empty()) {
        reportError(errorText);
    }
}

// Updates the state and timeout first and then passes the message on, so onMessage sees the new
// state. A message that is no object or has no string "action" is dropped without an error. "jwt"
// and unknown actions change neither state nor timeout but still reach onMessage. What that
// handler throws is caught by the blocks below and reported as an error.
void WebSocketClient::handleMessage(const std::string& text) {
    logInfo("WebSocketClient::handleMessage: Received message (%zu bytes): %s", text.size(),
            shownInLog(text).c_str());
    std::string errorText;
    try {
        const nlohmann::json message = nlohmann::json::parse(text);
        logInfo("WebSocketClient::handleMessage: Parsed JSON message:\n%s", shownInLog(text, 2).c_str());
        if (!message.is_object() || !message.contains("action") || !message["action"].is_string()) {
            logWarn("WebSocketClient::handleMessage: Message missing 'action' field or not a string");
            return;
        }
        const std::string action = message["action"].get<std::string>();
        logInfo("WebSocketClient::handleMessage: Processing action: %s",
                platform::escapedForLog(action).c_str());
        if (action == "conn_id") {
            logInfo(
                "WebSocketClient::parseConnId: Received connection ID, transitioning to WaitingForLoginUrl");
            updateState(State::WaitingForLoginUrl);
            resetTimeout(kSessionTimeoutSeconds);
        } else if (action == "login_url") {
            logInfo(
                "WebSocketClient::parseLoginUrl: Received login URL, transitioning to WaitingForOAuthResult");
            if (message.contains("login_url") && message["login_url"].is_string()) {
                const std::string loginUrl = message["login_url"].get<std::string>();
                // The flag is tested before the URL, so one connect leads to at most one opened
                // URL. A refused URL leaves the flag unset, and a later acceptable one can still
                // be opened.
                const char* refusal = loginUrlOpened ? "one was opened for this sign-in already"
                                                     : loginUrlRefusal(loginUrl, portalHost);
                if (refusal != nullptr) {
                    logWarn("WebSocketClient::parseLoginUrl: Refused login URL (%s): %s", refusal,
                            loginUrlForLog(loginUrl).c_str());
                } else {
                    // Set before the browser is asked, so an attempt that fails to open uses up
                    // the one allowed URL as well.
                    loginUrlOpened = true;
                    logInfo("WebSocketClient::parseLoginUrl: Opening login URL in browser: %s",
                            loginUrl.c_str());
                    if (openURL(loginUrl)) {
                        logInfo("WebSocketClient::parseLoginUrl: Successfully opened login URL in browser");
                    } else {
                        logError("WebSocketClient::parseLoginUrl: Failed to open login URL: %s",
                                 loginUrl.c_str());
                    }
                }
            } else {
                logError("WebSocketClient::parseLoginUrl: login_url field missing or invalid in JSON");
            }
            // The wait begins even when the URL was refused or could not be opened; the session
            // timeout limits it.
            updateState(State::WaitingForOAuthResult);
            resetTimeout(kSessionTimeoutSeconds);
        } else if (action == "login_success") {
            logInfo("WebSocketClient::parseLoginSuccess: Login successful, transitioning to Authenticated");
            updateState(State::Authenticated);
            resetTimeout(kSessionTimeoutSeconds);
        } else if (action == "jwt") {
            logInfo("WebSocketClient::parseJwt: Received JWT token");
        } else if (action == "pong") {
            logDebug("WebSocketClient::parsePong: Received pong, resetting timeout");
            resetTimeout(kSessionTimeoutSeconds);
        } else {
            logDebug("WebSocketClient::handleMessage: Unknown action: %s",
                     platform::escapedForLog(action).c_str());
        }
        if (onMessage) {
            onMessage(message);
        }
        return;
    } catch (const nlohmann::json::exception& e) {
        // The JSON library's parse errors quote the input they stopped at, which can be part of a
        // token. The quote is taken out before the text goes to the log and to onError.
        const std::string reason = api::withoutQuotedInput(e.what());
        logError("WebSocketClient::handleMessage: JSON parse error: %s", reason.c_str());
        errorText = "JSON parse error: " + reason;
    } catch (...) {
        logError("WebSocketClient::handleMessage: Unknown error parsing message");
        errorText = "Unknown error parsing message";
    }
    reportError(errorText);
}

void WebSocketClient::checkTimeout() {
    std::unique_lock<std::mutex> lock(stateMutex);
    if (!timeoutEnabled || state == State::Disconnected) {
        return;
    }
    const auto elapsedNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now() - lastActivity).count();
    // Whole seconds, rounded down: with a timeout of 30, an idle time of 29.9 seconds counts as 29
    // and passes, and 30.0 ends the connection.
    const std::int64_t elapsed = elapsedNanoseconds / 1000000000;
    if (elapsed < timeoutSeconds) {
        return;
    }
    logWarn(
        "WebSocketClient::checkTimeout: Connection timeout (elapsed: %lld seconds, timeout: %lld seconds, "
        "state: %d)",
        static_cast<long long>(elapsed), static_cast<long long>(timeoutSeconds), static_cast<int>(state));
    // Disarmed so that the timeout is reported once. The lock must be released before disconnect,
    // which takes the same mutex.
    timeoutEnabled = false;
    lock.unlock();
    disconnect();
    reportError("Connection timeout");
}

void WebSocketClient::updateState(State newState) {
    std::lock_guard<std::mutex> lock(stateMutex);
    updateStateLocked(newState);
}

// Expects stateMutex to be held and does not check whether the transition makes sense; callers do
// that. It also restarts the idle time but keeps timeoutSeconds, so a state with another limit
// needs resetTimeout as well.
void WebSocketClient::updateStateLocked(State newState) {
    const State previous = state;
    state = newState;
    lastActivity = now();
    logInfo("WebSocketClient::updateState: State transition: %d -> %d", static_cast<int>(previous),
            static_cast<int>(newState));
}

// Replaces the limit, restarts the idle time and arms the timeout again if it was off.
void WebSocketClient::resetTimeout(std::int64_t seconds) {
    std::lock_guard<std::mutex> lock(stateMutex);
    timeoutSeconds = seconds;
    timeoutEnabled = true;
    lastActivity = now();
}

// Parses without exceptions. Text that is not JSON is reported by size alone, as in "(12 bytes,
// not JSON)", because redaction could not find a token in it.
std::string WebSocketClient::redactForLog(const std::string& text, int indent) {
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return "(" + std::to_string(text.size()) + " bytes, not JSON)";
    }
    return redactForLog(parsed, indent);
}

std::string WebSocketClient::redactForLog(const nlohmann::json& message, int indent) {
    // Redaction works on a copy, since the caller's message is still needed with its token.
    nlohmann::json copy = message;
    redactMembers(copy);
    const std::string dumped = copy.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    // JSON escapes the C0 controls in strings; the others (DEL, C1, bidi and
    // format characters) are escaped here as JSON escapes, so the logged
    // form still reads as JSON and the lines of an indented dump stay lines.
    // The dump is well-formed UTF-8 (invalid bytes were replaced).
    std::string shown;
    shown.reserve(dumped.size());
    // The longest escape is a pair of 12 characters, which fits with its terminator.
    char escape[16];
    for (std::size_t at = 0; at < dumped.size();) {
        const platform::Utf8Sequence sequence = platform::decodeUtf8At(dumped, at);
        const char32_t c = sequence.codePoint;
        if (c == '\n' || !platform::isControlCharacter(c)) {
            shown.append(dumped, at, sequence.length);
        } else if (c < 0x10000) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            shown += escape;
        } else {
            const char32_t v = c - 0x10000;
            std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                          static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
            shown += escape;
        }
        at += sequence.length;
    }
    return shown;
}

// Two limits apply: one on the raw text, which spares parsing a huge message, and one on the
// result, which escapes and indentation may have made longer than the input.
std::string WebSocketClient::shownInLog(const std::string& text, int indent) {
    // A server may send messages up to the receive cap; writing each whole
    // into the log, several times over, would let it fill the disk.
    if (text.size() > maxMessageBytesParsedForLog) {
        return "(" + std::to_string(text.size()) + " bytes, too long to show)";
    }
    // Redaction has to come before the cut: a shortened text would no longer parse, and its token
    // could not be found.
    std::string shown = redactForLog(text, indent);
    if (shown.size() <= maxLoggedMessageBytes) {
        return shown;
    }
    std::size_t cut = maxLoggedMessageBytes;
    // shown[cut] is the first byte to be dropped. If it continues a character, the cut moves back
    // to that character's first byte, which is dropped with the rest: for E2 82 AC with the cut at
    // 82, it moves back one byte to E2.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
        --cut;  // not inside a UTF-8 sequence
    }
    shown.resize(cut);
    return shown + "... (truncated)";
}

}  // namespace network
