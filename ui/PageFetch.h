// One catalogue page's request cycle: the state the page shares with its
// response handlers, kept behind a weak reference so a page that is gone
// before its answer arrives is never touched; the request serial (only the
// answer to the newest request counts); the stale-answer rule; and the "HTTP
// worker not available" branch. Owned by its page. Every operation runs on
// the main thread except the response handler, which runs on the HTTP worker
// thread; both take `stateMutex` only briefly and draw nothing under it.
#pragma once

#include "network/HttpWorker.h"
#include "ui/PageResponse.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// What a page draws besides its own data: a request in flight, or the text of
// the last failure.
struct FetchStatus {
    bool loading = false;
    std::string errorMessage;  // empty when there is none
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

    explicit PageFetch(Reader reader)
        : reader(std::make_shared<const Reader>(std::move(reader))), state(std::make_shared<State>()) {}

    // Back to the first state with `fresh` data; the next update fetches.
    void reset(Data fresh = Data{}) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->data = std::move(fresh);
        state->status = FetchStatus{};
        state->needsFetch = true;
        ++state->revision;
    }

    // Queues the request when one is asked for and none is in flight.
    void update(network::HttpWorker* worker) {
        {
            std::lock_guard<std::mutex> lock(state->stateMutex);
            if (!state->needsFetch || state->status.loading) {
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
    // the view's revision, so an unchanged page copies nothing.
    void refresh(View& view) const {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        if (view.revision == state->revision) {
            return;
        }
        view.status = state->status;
        view.data = state->data;
        view.revision = state->revision;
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
        // Only the answer to the newest request clears `loading`.
        unsigned requestSerial = 0;
        // Counts every change a view should see.
        unsigned revision = 0;
    };

    void fetch(network::HttpWorker* worker) {
        network::HttpRequest request;
        unsigned serial = 0;
        {
            std::lock_guard<std::mutex> lock(state->stateMutex);
            state->status.loading = true;
            state->status.errorMessage.clear();
            state->needsFetch = false;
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
        request.callback = [weakState, sharedReader, serial, path = request.path,
                            params = request.params](const api::ApiEnvelope<nlohmann::json>& response) {
            const std::shared_ptr<State> shared = weakState.lock();
            if (!shared) {
                return;  // the page is gone
            }
            std::lock_guard<std::mutex> lock(shared->stateMutex);
            if (serial != shared->requestSerial) {
                return;  // a newer request is on its way
            }
            shared->status.loading = false;
            ++shared->revision;
            const network::HttpRequest current = sharedReader->request(shared->data);
            if (current.path != path || current.params != params) {
                // Stale: the data asks for something else now; ask for that.
                shared->needsFetch = true;
                return;
            }
            shared->status.errorMessage = readPageResponse(
                response, sharedReader->expectedShape(response.data),
                [&](const nlohmann::json& data) { sharedReader->store(shared->data, data); },
                sharedReader->fallback);
        };
        const std::string refused = enqueuePageRequest(*worker, request);
        if (!refused.empty()) {
            fail(refused);
        }
    }

    void fail(const std::string& message) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->status.errorMessage = message;
        state->status.loading = false;
        ++state->revision;
    }

    std::shared_ptr<const Reader> reader;
    std::shared_ptr<State> state;
};

// Shapes for Reader::expectedShape.
inline bool isJsonObject(const nlohmann::json& data) { return data.is_object(); }
inline bool isJsonArray(const nlohmann::json& data) { return data.is_array(); }
