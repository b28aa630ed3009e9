// What the catalogue pages share around one request: reading its answer into
// the page's state and queueing it on the HTTP worker. Free functions; the
// answer is read on the HTTP worker's thread with the page's state lock held,
// the request is queued on the main thread.
#pragma once

#include "api/ApiEnvelope.h"
#include "network/HttpWorker.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

// Runs `store` with the answer's data when the answer is a success whose data
// has the page's shape. Returns the error text the page shows, "" when the
// data was stored: the parse failure, else the server's message, else
// `fallback`.
template <typename Store>
std::string readPageResponse(const api::ApiEnvelope<nlohmann::json>& response, bool expectedShape,
                             Store store, const char* fallback) {
    if (response.success && expectedShape) {
        try {
            store(response.data);
            return {};
        } catch (const nlohmann::json::exception& e) {
            return std::string("Failed to parse response: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("Error: ") + e.what();
        } catch (...) {
            return "Unknown error parsing response";
        }
    }
    if (response.error && !response.error->message.empty()) {
        return response.error->message;
    }
    return fallback;
}

// Queues the request. Returns "" when queued, else the error text the page
// shows (the worker could not start its thread).
inline std::string enqueuePageRequest(network::HttpWorker& worker, const network::HttpRequest& request) {
    try {
        worker.enqueueRequest(request);
        return {};
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    }
}
