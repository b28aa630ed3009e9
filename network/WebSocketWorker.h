// The background thread that drives the WebSocket client: it connects when
// asked, sleeps in the library's service call (or, before the first connect,
// on a condition) until a socket event or its own work wakes it, sends one
// queued message per iteration, and keeps the inbox of received messages that
// the main thread drains once per frame. Owned by the application (std::unique_ptr); the
// header gets a plain pointer for the browser sign-in. The thread is started
// by start and joined by stop or the destructor.
//
// Browser sign-in from the UI (any thread, typically the main thread):
//   worker->requestConnect();   // "Sign in with browser"
//   worker->isBusy()            // each frame: still waiting for the browser
//   worker->getState()          // the client's connection state
//   worker->disconnect();       // "Cancel", and once signed in
// The client opens the server's login URL in the browser itself. A failed
// connection, a timeout or a close shows as isBusy() turning false while the
// user is still signed out; onError of the client (worker thread) tells why.
#pragma once

#include "network/WebSocketClient.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace network {

// One inbox entry, moved from the worker thread to the main thread.
struct WebSocketEvent {
    static constexpr int kMessage = 2;  // the only kind produced

    int kind = kMessage;
    nlohmann::json message;
    std::chrono::steady_clock::time_point receivedAt{};
};

class WebSocketWorker {
public:
    // Stores the client (which may be empty); nothing starts. Main thread.
    explicit WebSocketWorker(std::shared_ptr<WebSocketClient> client);
    // stop when running; queued messages and inbox entries are dropped.
    ~WebSocketWorker();

    WebSocketWorker(const WebSocketWorker&) = delete;
    WebSocketWorker& operator=(const WebSocketWorker&) = delete;

    // Starts the thread; nothing when it already runs. Throws std::system_error
    // when the thread cannot be created. Main thread.
    void start();
    // Stops and joins the thread; nothing when not running. Throws
    // std::system_error (resource deadlock) when called from the worker thread.
    // Queues survive for a later start. Main thread.
    void stop();
    bool isRunning() const { return running.load(); }

    // Asks the thread to call the client's connect once, in its next
    // iteration (after the next start when stopped). Any thread.
    void requestConnect();
    // Withdraws a connect request not yet served and closes the connection
    // (client disconnect); a connect the thread is making at this moment is
    // closed as soon as it returns. Harmless when nothing is open. Any thread.
    void disconnect();
    // The client's state; Disconnected without a client. Any thread.
    WebSocketClient::State getState() const;

    // Appends a copy to the outgoing queue; the thread sends one message per
    // iteration and the client drops it when not connected. Any thread.
    void queueMessage(const nlohmann::json& message);
    // Appends {kMessage, copy, now} to the inbox. Called from the client's
    // onMessage on the worker thread (any thread is safe).
    void pushEvent(const nlohmann::json& message);
    // Moves the oldest inbox entry into out; false (out untouched) when the
    // inbox is empty. Never blocks. Main thread, once per frame until false.
    bool pollEvent(WebSocketEvent& out);
    // Called after each pushEvent (on the pushing thread), so the frame loop
    // wakes to drain the inbox. Any thread.
    void setWakeCallback(std::function<void()> callback);

    // True while the channel is in use: a connect requested and not yet
    // given up, or the client not Disconnected. Any thread.
    bool isBusy() const;

    const std::shared_ptr<WebSocketClient>& getClient() const { return client; }

private:
    void workerLoop();
    // Wakes the thread wherever it waits; any thread.
    void wakeThread();
    void signalWork();
    bool hasOutgoing();

    const std::shared_ptr<WebSocketClient> client;

    // Guarded by outgoingMutex.
    std::mutex outgoingMutex;
    std::deque<nlohmann::json> outgoing;

    // Guarded by inboxMutex.
    std::mutex inboxMutex;
    std::deque<WebSocketEvent> inbox;
    std::function<void()> wakeCallback;

    // The thread waits on `signal` while there is no library context;
    // signalMutex only orders the flags' changes against that wait.
    std::mutex signalMutex;
    std::condition_variable signal;

    // Thread and flags.
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> connectRequested{false};
    // From requestConnect until the client's connect has returned.
    std::atomic<bool> connectPending{false};
    // Bumped by disconnect, so a connect made meanwhile is given up.
    std::atomic<unsigned> disconnects{0};
};

}  // namespace network
