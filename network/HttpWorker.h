// Takes API requests off the main thread: requests are queued, collected in
// batches on the worker's own thread, routed by path to the shared HttpClient,
// and their callbacks are called on the worker thread with an envelope whose
// payload is the record's JSON form. Owned by the application; enqueueRequest
// from any thread (the main thread in the program), the thread is started by
// start or the first enqueueRequest and joined by the destructor.
#pragma once

#include "api/ApiEnvelope.h"
#include "network/SavedAnswers.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace network {

class CancellationScope;
class HttpClient;

// Called on the worker thread with the outcome. Must not throw: a callback
// that throws is called a second time with the matching error envelope.
using ResponseCallback = std::function<void(const api::ApiEnvelope<nlohmann::json>&)>;

// The callback of a catalogue request whose answer is kept on disk: the
// outcome and how it came about. Worker thread; must not throw.
using KeptCallback = std::function<void(const api::ApiEnvelope<nlohmann::json>&, const AnswerOrigin&)>;

// One queued request. An empty path with empty callbacks is the stop marker.
struct HttpRequest {
    std::string path;                            // worker path
    std::map<std::string, std::string> params;   // query parameters (games list)
    std::map<std::string, std::string> headers;  // request headers ("QUORVEX_GAMES")
    ResponseCallback callback;                   // may be empty
    // Set instead of callback for a catalogue answer (games pages, overviews,
    // changelogs, entries) that is kept and shown while offline.
    KeptCallback keptCallback = nullptr;
};

class HttpWorker {
public:
    explicit HttpWorker(std::shared_ptr<HttpClient> client);
    // Stops the thread without waiting for the network: the request in
    // flight is cancelled, and it and the rest of the batch being processed
    // fail at once with "Request cancelled" (their callbacks run); queued
    // requests and a batch still being collected are dropped.
    ~HttpWorker();

    HttpWorker(const HttpWorker&) = delete;
    HttpWorker& operator=(const HttpWorker&) = delete;

    // Launches the thread unless it runs. Throws std::system_error when no
    // thread can be created.
    void start();
    // Queues a copy of the request (starting the thread if needed) and returns
    // at once; the result arrives only through the callback.
    void enqueueRequest(const HttpRequest& request);
    // Ends the thread as the destructor does; a second call does nothing.
    // Main thread (never from a callback: the worker cannot join itself).
    void stop();
    // Called on the worker thread after each request's callback has run, so
    // the frame loop wakes to take the result in. Any thread.
    void setWakeCallback(std::function<void()> callback);
    // Where kept requests find and keep their answers (none: they are only
    // told whether the service could be reached). Before the thread starts.
    void setSavedAnswers(std::shared_ptr<SavedAnswers> answers);

    // --- For tests only -------------------------------------------------------
    // Replaces the steady clock the batch window is measured with. Set before
    // the thread starts; called on the worker thread.
    struct TestOptions {
        std::function<std::chrono::steady_clock::time_point()> clock;
    };
    void setTestOptions(const TestOptions& options);

private:
    void workerLoop();
    void processRequest(const HttpRequest& request);
    // A catalogue route: conditional on the kept answer, which stands in
    // for the service while it cannot be reached. `call` makes the typed
    // request; the outcome goes to the request's callback.
    template <typename Call>
    void processKept(const HttpRequest& request, bool gamesRoute, Call call);
    std::chrono::steady_clock::time_point now() const;

    // Configuration
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<SavedAnswers> savedAnswers;
    // Bound on the worker thread; cancelled by stop.
    std::shared_ptr<CancellationScope> cancellation;
    std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock

    // The queue, guarded by queueMutex
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<HttpRequest> queue;

    // The wake callback, guarded by wakeMutex
    std::mutex wakeMutex;
    std::function<void()> wakeCallback;

    // When the last request was processed; empty before the first (worker
    // thread only).
    std::optional<std::chrono::steady_clock::time_point> lastBatchEnd;

    // The thread
    std::thread thread;
    std::atomic<bool> running{false};
};

}  // namespace network
