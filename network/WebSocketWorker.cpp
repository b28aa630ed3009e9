#include "network/WebSocketWorker.h"

#include "platform/Platform.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace network {

namespace {

// Loop iterations of every worker in the process; only for the periodic
// debug line.
std::atomic<int> iterationCounter{0};

// While a connection is open the thread wakes at least this often, for the
// client's timeouts and keep-alive (both counted in seconds).
constexpr int kHousekeepingMs = 1000;
// Without a connection nothing is due: the wait ends only when woken.
constexpr int kIdleServiceMs = 24 * 60 * 60 * 1000;
// Between two queued messages: the client holds one frame at a time.
constexpr int kSendPauseMs = 10;
constexpr auto kPauseAfterException = std::chrono::milliseconds(10);

}  // namespace

WebSocketWorker::WebSocketWorker(std::shared_ptr<WebSocketClient> client) : client(std::move(client)) {}

WebSocketWorker::~WebSocketWorker() {
    if (running.load()) {
        try {
            stop();
        } catch (...) {
            // Destroyed from its own thread: nothing sensible is left to do.
        }
    }
    // A thread told to stop from inside itself is still to be joined.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    } else if (thread.joinable()) {
        thread.detach();
    }
}

void WebSocketWorker::start() {
    if (running.load()) {
        return;
    }
    if (thread.joinable()) {
        thread.join();
    }
    running = true;
    try {
        thread = std::thread(&WebSocketWorker::workerLoop, this);
    } catch (...) {
        running = false;
        throw;
    }
}

void WebSocketWorker::stop() {
    if (!running.load()) {
        return;
    }
    logInfo("WebSocketWorker::stop: Stopping worker thread");
    running.exchange(false);
    if (client && client->cancelService()) {
        logDebug("WebSocketWorker::stop: Cancelled libwebsockets service");
    }
    signalWork();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "WebSocketWorker::stop called from the worker thread");
        }
        thread.join();
        logInfo("WebSocketWorker::stop: Worker thread joined");
    }
}

void WebSocketWorker::requestConnect() {
    connectPending = true;
    connectRequested = true;
    wakeThread();
}

void WebSocketWorker::disconnect() {
    connectRequested = false;
    ++disconnects;
    connectPending = false;
    if (client) {
        // Wakes the service call, which then closes the socket.
        client->disconnect();
    }
}

void WebSocketWorker::setWakeCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(inboxMutex);
    wakeCallback = std::move(callback);
}

void WebSocketWorker::signalWork() {
    // Taking the lock orders this after the thread's look at the flags, so
    // the notification cannot fall between that look and its wait.
    { std::lock_guard<std::mutex> lock(signalMutex); }
    signal.notify_all();
}

void WebSocketWorker::wakeThread() {
    if (client) {
        client->cancelService();
    }
    signalWork();
}

WebSocketClient::State WebSocketWorker::getState() const {
    return client ? client->getState() : WebSocketClient::State::Disconnected;
}

void WebSocketWorker::queueMessage(const nlohmann::json& message) {
    {
        std::lock_guard<std::mutex> lock(outgoingMutex);
        outgoing.push_back(message);
    }
    wakeThread();
}

void WebSocketWorker::pushEvent(const nlohmann::json& message) {
    WebSocketEvent event;
    event.kind = WebSocketEvent::kMessage;
    event.message = message;
    event.receivedAt = std::chrono::steady_clock::now();
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(inboxMutex);
        inbox.push_back(std::move(event));
        wake = wakeCallback;
    }
    if (wake) {
        wake();
    }
}

bool WebSocketWorker::pollEvent(WebSocketEvent& out) {
    std::lock_guard<std::mutex> lock(inboxMutex);
    if (inbox.empty()) {
        return false;
    }
    out = std::move(inbox.front());
    inbox.pop_front();
    return true;
}

bool WebSocketWorker::hasOutgoing() {
    std::lock_guard<std::mutex> lock(outgoingMutex);
    return !outgoing.empty();
}

bool WebSocketWorker::isBusy() const {
    if (connectPending.load()) {
        return true;
    }
    if (!client) {
        return false;
    }
    return client->getState() != WebSocketClient::State::Disconnected;
}

void WebSocketWorker::workerLoop() {
    auto leave = [] { logInfo("WebSocketWorker::workerLoop: Worker thread exiting"); };
    while (running.load()) {
        try {
            if (connectRequested.exchange(false)) {
                if (!running.load()) {
                    // Served after the next start.
                    connectRequested = true;
                    leave();
                    return;
                }
                logInfo("WebSocketWorker::workerLoop: Processing connection request on worker thread");
                const unsigned disconnectsBefore = disconnects.load();
                if (!client) {
                    logError("WebSocketWorker::workerLoop: Cannot connect - client is null");
                } else if (client->connect()) {
                    logInfo("WebSocketWorker::workerLoop: Connection initiated successfully");
                    if (disconnects.load() != disconnectsBefore) {
                        // Cancelled while connecting.
                        client->disconnect();
                    }
                } else {
                    logWarn("WebSocketWorker::workerLoop: Connection initiation failed");
                }
                if (!connectRequested.load()) {
                    connectPending = false;
                }
            }

            if (!running.load()) {
                leave();
                return;
            }
            if (client && client->hasContext()) {
                // Sleeps in the library until a socket event, a wake from
                // wakeThread or the client's disconnect, or the housekeeping
                // time; a connect request, a message to send or a stop wakes it.
                const bool open = client->getState() != WebSocketClient::State::Disconnected;
                int waitMs = open ? kHousekeepingMs : kIdleServiceMs;
                if (connectRequested.load()) {
                    waitMs = 0;
                } else if (hasOutgoing()) {
                    // Connected, the write of the last message ends the wait.
                    waitMs = client->isConnected() ? kSendPauseMs : 0;
                }
                const int events = client->service(waitMs);
                if (events > 0) {
                    logDebug("WebSocketWorker::workerLoop: Processed %d WebSocket events", events);
                }
            } else {
                // No library context yet: nothing can arrive but our own work.
                std::unique_lock<std::mutex> lock(signalMutex);
                signal.wait(lock,
                            [this] { return !running.load() || connectRequested.load() || hasOutgoing(); });
            }

            if (!running.load()) {
                leave();
                return;
            }
            std::optional<nlohmann::json> message;
            {
                std::lock_guard<std::mutex> lock(outgoingMutex);
                if (!outgoing.empty()) {
                    message = std::move(outgoing.front());
                    outgoing.pop_front();
                }
            }
            if (message) {
                if (!running.load()) {
                    leave();
                    return;
                }
                logDebug("WebSocketWorker::workerLoop: Processing outgoing message");
                if (client) {
                    client->sendMessage(*message);
                }
            }

            const int iteration = ++iterationCounter;
            if (iteration % 100 == 0) {
                logDebug("WebSocketWorker::workerLoop: Service loop running (iteration %d)", iteration);
            }

        } catch (const std::exception& e) {
            logError("WebSocketWorker::workerLoop: Exception: %s", e.what());
            if (!running.load()) {
                break;
            }
            std::this_thread::sleep_for(kPauseAfterException);
        } catch (...) {
            logError("WebSocketWorker::workerLoop: Unknown exception");
            if (!running.load()) {
                break;
            }
            std::this_thread::sleep_for(kPauseAfterException);
        }
    }
    leave();
}

}  // namespace network
