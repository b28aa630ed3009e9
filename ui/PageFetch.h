// One catalogue page's request cycle: the state the page shares with its
// response handlers, kept behind a weak reference so a page that is gone
// before its answer arrives is never touched; the request serial (only the
// answer to the newest request counts); the stale-answer rule; and the "HTTP
// worker not available" branch. Owned by its page. Every operation runs on
// the main thread except the response handler, which runs on the HTTP worker
// thread; both take `stateMutex` only briefly and draw nothing under it.
#pragma once

#include "network/HttpWorker.h"
#include "platform/FrameWaker.h"
#include "ui/PageResponse.h"
#include "ui/RetryBackoff.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

// What a page draws besides its own data: a request in flight, or the text of
// the last failure, and whether what is shown is the kept answer of a service
// that cannot be reached.
struct FetchStatus {
    bool loading = false;
    std::string errorMessage;  // empty when there is none
    // Seconds since the epoch when the answer shown was fetched, while the
    // service cannot be reached; 0 otherwise.
    std::int64_t offlineAsOf = 0;
};

template <typename Data>
class PageFetch {
public:
    // How the page asks and how an answer is read. Shared with the handlers,
    // which may outlive the page: the functions hold no pointer to it.
    struct Reader {
        // The request the data asks for; called under the lock, on the main
        // thread to queue it and on the worker thread to tell a stale answer:
        // one whose request differs from what the data asks for now.
        std::function<network::HttpRequest(const Data&)> request;
        // Whether the answer's data has the page's shape (object, array).
        bool (*expectedShape)(const nlohmann::json&) = nullptr;
        // Reads a successful answer into the data; may throw.
        std::function<void(Data&, const nlohmann::json&)> store;
        // The error text when the server gives none.
        const char* fallback = "";
    };

    // The page's frame copy: status and data as of `revision`.
    struct View {
        FetchStatus status;
        Data data;
        unsigned revision = 0;
    };

    using Clock = std::chrono::steady_clock;

    explicit PageFetch(Reader reader)
        : reader(std::make_shared<const Reader>(std::move(reader))), state(std::make_shared<State>()) {}

    // Shows a kept answer (read before the first frame) in place of nothing
    // while the request is on its way; the answer replaces it. Does nothing
    // once an answer has been stored. Returns whether it showed it.
    // `key` is what the answer was kept under: it is shown only while the
    // data still asks for that.
    bool showKept(const std::string& key, const nlohmann::json& data) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        if (state->answered || !reader->expectedShape(data)) {
            return false;
        }
        const network::HttpRequest asked = reader->request(state->data);
        if (network::savedAnswerKey(asked.path, asked.params) != key) {
            return false;
        }
        try {
            Data shown = state->data;
            reader->store(shown, data);
            state->data = std::move(shown);
        } catch (...) {
            return false;  // an unreadable kept answer: wait for the service
        }
        state->status.loading = false;
        ++state->revision;
        return true;
    }

    // Replaces the clock the retry waits are measured with (tests).
    void setClockForTesting(std::function<Clock::time_point()> clock) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->now = std::move(clock);
    }
    // Replaces the jitter of the retry waits (tests).
    void setBackoffForTesting(RetryBackoff backoff) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->backoff = std::move(backoff);
    }

    // Back to the first state with `fresh` data; the next update fetches.
    void reset(Data fresh = Data{}) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->data = std::move(fresh);
        state->status = FetchStatus{};
        state->needsFetch = true;
        state->inFlight = false;  // an answer still on its way is stale now
        state->background = false;
        state->answered = false;
        state->retryAt.reset();
        ++state->revision;
    }

    // Asks again for what the data asks for while the data stays on show:
    // the next request does not show as loading.
    void refreshInBackground() {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->needsFetch = true;
        state->background = true;
    }

    // Queues the request when one is asked for and none is in flight; while
    // the service cannot be reached, asks again after each backoff wait,
    // keeping what is shown.
    void update(network::HttpWorker* worker) {
        {
            std::lock_guard<std::mutex> lock(state->stateMutex);
            if (state->retryAt && !state->inFlight) {
                const auto now = state->now ? state->now() : Clock::now();
                if (now >= *state->retryAt) {
                    state->retryAt.reset();
                    state->needsFetch = true;
                    state->background = true;
                } else {
                    // An idle window still wakes for the attempt.
                    platform::requestAnimationFrame(
                        std::chrono::ceil<std::chrono::milliseconds>(*state->retryAt - now));
                }
            }
            if (!state->needsFetch || state->inFlight) {
                return;
            }
        }
        fetch(worker);
    }

    // Asks for a fetch at the next update ("Retry").
    void refetch() {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->needsFetch = true;
    }

    // Runs `change` on the data under the lock; when it returns true, the
    // data's request is asked for again at the next update.
    template <typename Change>
    void change(Change change) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        if (change(state->data)) {
            state->needsFetch = true;
        }
        ++state->revision;
    }

    // Brings the view up to date; copies only when something changed since
    // the view's revision, so an unchanged page copies nothing. Returns
    // whether it copied.
    bool refresh(View& view) const {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        if (view.revision == state->revision) {
            return false;
        }
        view.status = state->status;
        view.data = state->data;
        view.revision = state->revision;
        return true;
    }

    // Reads the data under the lock (titles).
    template <typename Read>
    auto read(Read read) const {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        return read(static_cast<const Data&>(state->data));
    }

private:
    struct State {
        std::mutex stateMutex;
        // Guarded by stateMutex.
        Data data;
        FetchStatus status;
        bool needsFetch = true;
        bool inFlight = false;
        // The next request leaves `loading` alone (refreshInBackground).
        bool background = false;
        // Only the answer to the newest request clears `loading`.
        unsigned requestSerial = 0;
        // Counts every change a view should see.
        unsigned revision = 0;
        // An answer (or an error) has been stored since the last reset: a kept
        // answer read at start no longer applies.
        bool answered = false;
        // While the service cannot be reached: when to ask again.
        std::optional<Clock::time_point> retryAt;
        RetryBackoff backoff;
        std::function<Clock::time_point()> now;  // empty: the steady clock
    };

    void fetch(network::HttpWorker* worker) {
        network::HttpRequest request;
        unsigned serial = 0;
        {
            std::lock_guard<std::mutex> lock(state->stateMutex);
            state->inFlight = true;
            state->status.loading = !state->background;
            if (!state->background) {
                state->status.errorMessage.clear();  // a retry keeps the error on show until it ends
            }
            state->needsFetch = false;
            state->background = false;
            serial = ++state->requestSerial;
            ++state->revision;
            if (worker != nullptr) {
                request = reader->request(state->data);
            }
        }
        if (worker == nullptr) {
            fail("HTTP worker not available");
            return;
        }
        std::weak_ptr<State> weakState = state;
        std::shared_ptr<const Reader> sharedReader = reader;
        request.keptCallback = [weakState, sharedReader, serial, path = request.path,
                                params = request.params](const api::ApiEnvelope<nlohmann::json>& response,
                                                         const network::AnswerOrigin& origin) {
            const std::shared_ptr<State> shared = weakState.lock();
            if (!shared) {
                return;  // the page is gone
            }
            std::lock_guard<std::mutex> lock(shared->stateMutex);
            if (serial != shared->requestSerial) {
                return;  // a newer request is on its way
            }
            shared->inFlight = false;
            shared->status.loading = false;
            ++shared->revision;
            const network::HttpRequest current = sharedReader->request(shared->data);
            if (current.path != path || current.params != params) {
                // Stale: the data asks for something else now; ask for that.
                shared->needsFetch = true;
                return;
            }
            const bool unreachable = origin.kind == network::AnswerOrigin::Kind::Offline ||
                                     origin.kind == network::AnswerOrigin::Kind::Unreachable;
            shared->status.errorMessage = readPageResponse(
                response, sharedReader->expectedShape(response.data),
                [&](const nlohmann::json& data) { sharedReader->store(shared->data, data); },
                sharedReader->fallback);
            shared->status.offlineAsOf =
                origin.kind == network::AnswerOrigin::Kind::Offline ? origin.fetchedAt : 0;
            shared->answered = true;
            if (unreachable) {
                const auto now = shared->now ? shared->now() : Clock::now();
                shared->retryAt = now + shared->backoff.next();
            } else {
                shared->retryAt.reset();
                shared->backoff.reset();
            }
        };
        const std::string refused = enqueuePageRequest(*worker, request);
        if (!refused.empty()) {
            fail(refused);
        }
    }

    void fail(const std::string& message) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->answered = true;
        state->status.errorMessage = message;
        state->status.loading = false;
        state->inFlight = false;
        ++state->revision;
    }

    std::shared_ptr<const Reader> reader;
    std::shared_ptr<State> state;
};

// Shapes for Reader::expectedShape.
inline bool isJsonObject(const nlohmann::json& data) { return data.is_object(); }
inline bool isJsonArray(const nlohmann::json& data) { return data.is_array(); }
