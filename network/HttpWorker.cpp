/*
 * Runs queued API requests one after another on a single background thread and hands each outcome
 * to the request's callback on that thread. Callers push requests under a mutex; the loop gathers
 * them into short batches, maps each path to an HttpClient operation, turns the typed answer into
 * JSON and delivers it, then calls the wake callback. For catalogue routes with a kept callback,
 * the saved answers supply validators beforehand and stand in when the service reports no change
 * or cannot be reached. Stopping clears the running flag, cancels the request in flight, queues an
 * empty request to end the wait, then joins.
 */
#include "network/HttpWorker.h"

#include "network/CancellationScope.h"
#include "network/HttpClient.h"
#include "network/WorkerPaths.h"
#include "platform/ControlCharacters.h"
#include "platform/Platform.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace network {

namespace {

// Batching: at most this many requests per batch, collected for at most the
// window (counted from the start of the wait for the first one). The thread
// sleeps on the queue's condition until a request comes or the window ends;
// a test's hand-moved clock cannot wake it, so with one the clock is looked
// at again after each poll interval.
constexpr std::size_t maxBatchSize = 10;
constexpr std::chrono::milliseconds batchWindow{50};
constexpr std::chrono::milliseconds testClockPoll{1};

using JsonEnvelope = api::ApiEnvelope<nlohmann::json>;

bool isStopMarker(const HttpRequest& request) {
    // An HttpRequest{} as stop() queues it fits this test. An empty path with a callback does not:
    // it is processed like any other request, so its caller still gets an outcome.
    return request.path.empty() && !request.callback && !request.keptCallback;
}

// Hands the outcome to whichever callback the request has.
void deliverTo(const HttpRequest& request, const JsonEnvelope& result, const AnswerOrigin& origin = {}) {
    // The kept callback wins when both are set, and it alone learns the origin. With neither set
    // the outcome is dropped without an error.
    if (request.keptCallback) {
        request.keptCallback(result, origin);
    } else if (request.callback) {
        request.callback(result);
    }
}

std::int64_t secondsSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

JsonEnvelope errorEnvelope(int code, std::string message) {
    return api::makeErrorEnvelope<nlohmann::json>(code, std::move(message));
}

// Whether the typed outcome could be turned into the JSON result; when not,
// the error envelope has gone to the callback already.
template <typename T>
bool toJsonResult(const api::ApiEnvelope<T>& typed, JsonEnvelope& result, const HttpRequest& request,
                  bool gamesRoute) {
    // A failed envelope still counts as converted: its error travels on in result and true is
    // returned. On false, result already has success set but no usable data, so the caller must
    // return without delivering it.
    result.success = typed.success;
    if (!typed.success) {
        result.error = typed.error;
        return true;
    }
    // The failure is stored here and delivered after the try block. Were the callback called
    // inside a handler's try, a JSON exception thrown by the callback itself would be mistaken for
    // a failed conversion.
    std::optional<JsonEnvelope> failure;
    try {
        result.data = nlohmann::json(typed.data);
        return true;
    } catch (const nlohmann::json::parse_error& e) {
        failure = errorEnvelope(
            7001, std::string(gamesRoute ? "JSON serialization error: " : "JSON error: ") + e.what());
    } catch (const nlohmann::json::exception& e) {
        failure = errorEnvelope(7001, std::string("JSON error: ") + e.what());
    }
    deliverTo(request, *failure);
    return false;
}

}  // namespace

HttpWorker::HttpWorker(std::shared_ptr<HttpClient> client)
    : client(std::move(client)), cancellation(std::make_shared<CancellationScope>()) {}

HttpWorker::~HttpWorker() { stop(); }

// The worker thread reads the clock without a lock, so this has to be called before start().
void HttpWorker::setTestOptions(const TestOptions& options) { clock = options.clock; }

// Also read by the worker thread without a lock, so set it before the first request is queued. A
// null pointer is allowed: kept requests then go out unconditionally and nothing is stored.
void HttpWorker::setSavedAnswers(std::shared_ptr<SavedAnswers> answers) { savedAnswers = std::move(answers); }

template <typename Call>
void HttpWorker::processKept(const HttpRequest& request, bool gamesRoute, Call call) {
    // One key serves the lookup, the confirmation and the storing, so a fresh answer replaces the
    // very entry whose validators were sent.
    const std::string key = savedAnswerKey(request.path, request.params);
    std::optional<SavedAnswer> saved;
    if (savedAnswers) {
        saved = savedAnswers->find(key);
    }
    ConditionalGet conditional;
    if (saved) {
        conditional.sent = saved->validators;
    }
    const auto typed = call(&conditional);
    JsonEnvelope result;
    AnswerOrigin origin;
    // Read after the call, so the time recorded is when the answer arrived and not when the
    // request began; a request can take up to its deadline of 30 seconds.
    const std::int64_t now = secondsSinceEpoch();
    // Tested before typed.success, because the envelope of a 304 is itself a failure and would
    // otherwise be delivered as an error.
    if (conditional.notModified) {
        if (!saved) {
            result = errorEnvelope(7001, "Not modified, but nothing is kept");
        } else {
            // A saved answer exists only if the store was set, so the pointer needs no check here.
            // Confirming moves the entry's time to now, and the origin given to the callback
            // carries the same time.
            savedAnswers->confirm(key, now);
            result.success = true;
            result.data = std::move(saved->data);
            origin = {AnswerOrigin::Kind::Confirmed, now};
        }
    } else if (!typed.success && typed.error && isUnreachable(*typed.error)) {
        // Kept data replaces a failure only when the service was not reached. An error the service
        // did answer with goes to the last branch and is shown as it is, even if an older answer
        // is kept.
        if (saved) {
            logInfo(
                "HttpWorker::processRequest: Service unreachable, showing the answer kept from %lld (Path: "
                "%s)",
                static_cast<long long>(saved->fetchedAt), platform::escapedForLog(request.path).c_str());
            result.success = true;
            result.data = std::move(saved->data);
            // The origin carries the original fetch time, and the entry is left untouched: nothing
            // was confirmed, so its age must not be reset.
            origin = {AnswerOrigin::Kind::Offline, saved->fetchedAt};
        } else {
            result.error = typed.error;
            origin = {AnswerOrigin::Kind::Unreachable, 0};
        }
    } else {
        if (!toJsonResult(typed, result, request, gamesRoute)) {
            return;
        }
        origin = {AnswerOrigin::Kind::Service, now};
        // Failures are not stored, so an error answer leaves the last good one in place for later.
        // The data is copied, not moved, because result is still to be delivered below.
        if (result.success && savedAnswers) {
            savedAnswers->keep(key, SavedAnswer{result.data, now, conditional.received});
        }
    }
    deliverTo(request, result, origin);
}

void HttpWorker::setWakeCallback(std::function<void()> callback) {
    // The loop copies the callback under the same mutex before each call, so it can be replaced
    // while the worker runs; a call already begun finishes with the old one.
    std::lock_guard<std::mutex> lock(wakeMutex);
    wakeCallback = std::move(callback);
}

std::chrono::steady_clock::time_point HttpWorker::now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
}

void HttpWorker::start() {
    bool expected = false;
    // The exchange lets one caller through when several start at once; the others return and rely
    // on the thread that one creates.
    if (!running.compare_exchange_strong(expected, true)) {
        return;
    }
    // A cancelled scope would end the new thread's requests at once. It must be replaced before
    // the thread is created, since workerLoop binds to the scope once, at its beginning.
    if (cancellation->cancelled()) {
        // Started again after a stop: the old thread has been joined.
        cancellation = std::make_shared<CancellationScope>();
    }
    try {
        thread = std::thread(&HttpWorker::workerLoop, this);
    } catch (...) {
        // No thread exists after a failed creation, so the flag is cleared to let a later start()
        // try again.
        running = false;
        throw;
    }
}

void HttpWorker::enqueueRequest(const HttpRequest& request) {
    // Starts the worker on demand, also after a stop(). The order of starting and queueing does
    // not matter, as the queue outlives the thread.
    if (!running) {
        start();
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.push_back(request);
    }
    // Notified after the lock is released, so the woken worker can take the mutex straight away.
    queueCondition.notify_one();
}

void HttpWorker::stop() {
    // The flag falls before the marker is queued, so the woken loop sees it and leaves. A second
    // call, such as the destructor's after an explicit stop, returns here. Must not be called from
    // a callback on the worker thread, which cannot join itself.
    if (!running.exchange(false)) {
        return;
    }
    // Cancelled before the join; otherwise the join could wait for a stalled request until its
    // deadline.
    cancellation->cancel();
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // The idle wait looks at the queue and not at the running flag, so a notification alone
        // would not end it.
        queue.push_back(HttpRequest{});
    }
    queueCondition.notify_one();
    if (thread.joinable()) {
        thread.join();
    }
}

void HttpWorker::workerLoop() {
    // Held for the whole life of the thread, so each request made from this loop falls under the
    // scope that stop() cancels.
    const CancellationScope::Binding binding(*cancellation);
    while (running) {
        std::vector<HttpRequest> batch;
        auto windowStart = now();
        while (running && batch.size() < maxBatchSize) {
            // Read before the wait below, so time spent idle counts towards the window. If the
            // loop begins waiting at 100 ms and a request comes at 120 ms, others are collected
            // until 150 ms; if it comes at 400 ms, the next pass finds the window over and the
            // batch stays at one.
            const auto current = now();
            HttpRequest request;
            if (batch.empty()) {
                // The wait ends only with a request; stopping queues a marker.
                std::unique_lock<std::mutex> lock(queueMutex);
                queueCondition.wait(lock, [this] { return !queue.empty(); });
                request = std::move(queue.front());
                queue.pop_front();
            } else {
                if (current - windowStart >= batchWindow) {
                    break;
                }
                std::unique_lock<std::mutex> lock(queueMutex);
                const auto ready = [this] { return !queue.empty(); };
                if (clock) {
                    queueCondition.wait_for(lock, testClockPoll, ready);
                } else {
                    queueCondition.wait_until(lock, windowStart + batchWindow, ready);
                }
                // Still under the lock, so the queue cannot change between this test and the pop.
                // Empty means the wait timed out.
                if (queue.empty()) {
                    continue;  // the window is looked at again
                }
                request = std::move(queue.front());
                queue.pop_front();
            }
            // A marker left over from an earlier stop may be met after a restart, along with
            // requests that were still queued. It then merely closes the current batch early, and
            // the loop goes on because running is true.
            if (!running || isStopMarker(request)) {
                break;
            }
            if (batch.empty()) {
                // A request that reached an idle worker after a long wait is
                // past the window at once and forms a batch of its own.
                windowStart = current;
                // So does the first request of a worker that has had nothing
                // to do for a window (the first of the run, a click after a
                // pause): nothing is known to follow it, so it does not wait
                // for company. Requests soon after a batch are collected.
                if (!lastBatchEnd || current - *lastBatchEnd >= batchWindow) {
                    batch.push_back(std::move(request));
                    break;
                }
            }
            batch.push_back(std::move(request));
        }
        if (!running) {
            return;  // a batch still being collected is dropped
        }
        // The running flag is not looked at between requests: after a stop the rest of the batch
        // still passes through processRequest, under the cancelled scope, so the callbacks still
        // get an outcome.
        for (const auto& request : batch) {
            processRequest(request);
            lastBatchEnd = now();
            // The callback has published its result: the frame loop takes it in.
            std::function<void()> wake;
            {
                // Copied under the lock and called outside it, so the callback may itself call
                // setWakeCallback without a deadlock. It must not throw, as nothing in this loop
                // catches.
                std::lock_guard<std::mutex> lock(wakeMutex);
                wake = wakeCallback;
            }
            if (wake) {
                wake();
            }
        }
    }
}

void HttpWorker::processRequest(const HttpRequest& request) {
    const std::string& path = request.path;
    // Paths carry names from the catalogue.
    const std::string shownPath = platform::escapedForLog(path);
    // The outer boundary: every failure becomes an envelope for the callback.
    // A callback that throws (also from the inner handlers) lands here too and
    // is called once more, with the matching error.
    auto deliver = [&request](int code, std::string message) {
        try {
            deliverTo(request, errorEnvelope(code, std::move(message)));
        } catch (...) {
            // A callback that throws again must not take the thread down.
        }
    };

    try {
        logInfo("HttpWorker::processRequest: Processing request - Path: %s", shownPath.c_str());
        if (!request.params.empty()) {
            logInfo("HttpWorker::processRequest: Query params: %s",
                    platform::escapedForLog(joinParams(request.params)).c_str());
        }

        JsonEnvelope result;
        const RoutedPath routed = routeWorkerPath(path);
        // A case leaves in one of two ways. It breaks with result filled, for the common delivery
        // after the switch, or it returns because processKept or toJsonResult has already
        // delivered; breaking there would call the callback twice.
        switch (routed.route) {
            case WorkerRoute::GameOverview:
                if (routed.user.empty() || routed.game.empty()) {
                    result = errorEnvelope(7003, "Invalid path for game overview: " + path);
                } else if (request.keptCallback) {
                    // Capturing by reference is sound because processKept makes the call before it
                    // returns, while routed is still alive.
                    processKept(request, false, [&](ConditionalGet* conditional) {
                        return client->getGame(routed.user, routed.game, conditional);
                    });
                    return;
                } else if (!toJsonResult(client->getGame(routed.user, routed.game), result, request, false)) {
                    return;
                }
                break;
            case WorkerRoute::GameChangelog:
                if (routed.user.empty() || routed.game.empty()) {
                    result = errorEnvelope(7003, "Invalid path for game changelog: " + path);
                } else if (request.keptCallback) {
                    processKept(request, false, [&](ConditionalGet* conditional) {
                        return client->getGameChangelog(routed.user, routed.game, conditional);
                    });
                    return;
                } else if (!toJsonResult(client->getGameChangelog(routed.user, routed.game), result, request,
                                         false)) {
                    return;
                }
                break;
            case WorkerRoute::ChangelogDetail:
                if (routed.user.empty() || routed.game.empty() || routed.entry.empty()) {
                    result = errorEnvelope(7003, "Invalid path for changelog detail: " + path);
                } else if (request.keptCallback) {
                    processKept(request, false, [&](ConditionalGet* conditional) {
                        return client->getChangelogDetail(routed.user, routed.game, routed.entry,
                                                          conditional);
                    });
                    return;
                } else if (!toJsonResult(client->getChangelogDetail(routed.user, routed.game, routed.entry),
                                         result, request, false)) {
                    return;
                }
                break;
            case WorkerRoute::PublicUser:
                // This route and the settings route have no kept variant. A kept callback on them
                // still works, but receives a default origin, and the answer is not stored.
                if (routed.user.empty()) {
                    result = errorEnvelope(7003, "Invalid path for public user: " + path);
                } else if (!toJsonResult(client->getPublicUser(routed.user), result, request, false)) {
                    return;
                }
                break;
            case WorkerRoute::Settings: {
                const auto token = request.headers.find(HttpClient::tokenHeader);
                // A missing or empty token is answered here without contacting the service.
                if (token == request.headers.end() || token->second.empty()) {
                    result = errorEnvelope(4001, "Missing or invalid JWT token");
                } else if (!toJsonResult(client->getUserSettings(token->second), result, request, false)) {
                    return;
                }
                break;
            }
            case WorkerRoute::Unsupported:
                result = errorEnvelope(7003, "Unsupported request path: " + path);
                break;
            case WorkerRoute::GamesList: {
                const auto& params = request.params;
                const auto param = [&params](const char* key) {
                    const auto it = params.find(key);
                    // An absent parameter and an empty one look the same to getGames.
                    return it == params.end() ? std::string() : it->second;
                };
                int page = 1;
                int pageSize = 20;
                // std::stoi decides what passes: "abc" or an empty value is an invalid format
                // (7001), "99999999999" is out of range (7002), while "2x" is read as 2. Negative
                // numbers and zero go on to the service unchanged.
                try {
                    if (params.count("page") != 0) {
                        page = std::stoi(params.at("page"));
                    }
                    if (params.count("page_size") != 0) {
                        pageSize = std::stoi(params.at("page_size"));
                    }
                } catch (const std::invalid_argument& e) {
                    logError("HttpWorker::processRequest: Invalid parameter format - %s (Path: %s)", e.what(),
                             shownPath.c_str());
                    deliverTo(request,
                              errorEnvelope(7001, std::string("Invalid parameter format: ") + e.what()));
                    return;
                } catch (const std::out_of_range& e) {
                    logError("HttpWorker::processRequest: Parameter value out of range - %s (Path: %s)",
                             e.what(), shownPath.c_str());
                    deliverTo(request,
                              errorEnvelope(7002, std::string("Parameter value out of range: ") + e.what()));
                    return;
                }
                if (request.keptCallback) {
                    processKept(request, true, [&](ConditionalGet* conditional) {
                        return client->getGames(param("search"), param("type"), page, pageSize, conditional);
                    });
                    return;
                }
                if (!toJsonResult(client->getGames(param("search"), param("type"), page, pageSize), result,
                                  request, true)) {
                    return;
                }
                break;
            }
        }

        deliverTo(request, result);
    } catch (const nlohmann::json::parse_error& e) {
        deliver(7001, "JSON parsing error: " + api::withoutQuotedInput(e.what()));
    } catch (const nlohmann::json::exception& e) {
        deliver(7001, std::string("JSON exception: ") + e.what());
    } catch (const std::invalid_argument& e) {
        deliver(7001, std::string("Invalid argument: ") + e.what());
    } catch (const std::runtime_error& e) {
        // The kind of failure is read from the message text, and the order decides: "HTTP
        // connection lost" becomes 6003, because the connection words are looked for before the
        // HTTP ones. Matching is case-sensitive, hence the two spellings of each word.
        const std::string text = e.what();
        const auto mentions = [&text](const char* part) { return text.find(part) != std::string::npos; };
        if (mentions("Connection") || mentions("connection") || mentions("timeout") || mentions("Timeout")) {
            deliver(6003, "Network error: " + text);
        } else if (mentions("HTTP") || mentions("http")) {
            deliver(7004, "HTTP client error: " + text);
        } else {
            deliver(7004, "Runtime error: " + text);
        }
    } catch (const std::exception& e) {
        logError("HttpWorker::processRequest: Exception in worker - %s (Path: %s)",
                 platform::escapedForLog(e.what()).c_str(), shownPath.c_str());
        deliver(7000, std::string("Exception in worker: ") + e.what());
    } catch (...) {
        logError("HttpWorker::processRequest: Unknown exception in worker (Path: %s)", shownPath.c_str());
        deliver(7005, "Unknown exception in worker");
    }
}

}  // namespace network
