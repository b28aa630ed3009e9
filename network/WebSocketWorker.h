// The background thread that drives the WebSocket client: it connects when
// asked, services the library without blocking, sends one queued message per
// iteration, and keeps the inbox of received messages that the main thread
// drains once per frame. Owned by the application (std::unique_ptr); the
// header gets a plain pointer for the browser sign-in. The thread is started
// by start and joined by stop or the destructor.
//
// Browser sign-in from the UI:
//   worker->requestConnect();           // "Sign in with browser"
//   client->getState() / isBusy()       // each frame, to show the waiting step
//   client->disconnect();               // "Cancel"
// The client opens the server's login URL itself. Failures arrive through the
// client's onError (worker thread), or show as the state falling back to
// Disconnected without a sign-in.
#pragma once

#include "network/WebSocketClient.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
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
    // Appends a copy to the outgoing queue; the thread sends one message per
    // iteration and the client drops it when not connected. Any thread.
    void queueMessage(const nlohmann::json& message);
    // Appends {kMessage, copy, now} to the inbox. Called from the client's
    // onMessage on the worker thread (any thread is safe).
    void pushEvent(const nlohmann::json& message);
    // Moves the oldest inbox entry into out; false (out untouched) when the
    // inbox is empty. Never blocks. Main thread, once per frame until false.
    bool pollEvent(WebSocketEvent& out);

    // True while a browser sign-in is under way: a connect requested but not
    // yet served, or the client neither Disconnected nor Authenticated.
    // Any thread.
    bool isBusy() const;

    const std::shared_ptr<WebSocketClient>& getClient() const { return client; }

private:
    void workerLoop();

    const std::shared_ptr<WebSocketClient> client;

    // Guarded by outgoingMutex.
    std::mutex outgoingMutex;
    std::deque<nlohmann::json> outgoing;

    // Guarded by inboxMutex.
    std::mutex inboxMutex;
    std::deque<WebSocketEvent> inbox;

    // Thread and flags.
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> connectRequested{false};
    // From requestConnect until the client's connect has returned.
    std::atomic<bool> connectPending{false};
};

}  // namespace network
