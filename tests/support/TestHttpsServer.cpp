/*
 * Runs an HTTPS server on its own thread and answers from scripts that the test sets. Every routed
 * request goes through handle, which records it, picks a response, waits out a delay or hold, and
 * then fills in the reply. Test threads and server threads share the scripts, records and hold
 * counters under stateMutex. A single condition variable, stateChanged, serves both directions: it
 * tells tests about arrivals and holds, and tells waiting handlers about release and shutdown.
 */
#include "support/TestHttpsServer.h"

#include <httplib.h>

#include <strings.h>
#include <stdexcept>

namespace testsupport {

bool RecordedRequest::hasHeader(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

// With duplicate headers the first one received wins. An absent header and an empty one both give
// "", and hasHeader tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    return {};
}

TestHttpsServer::TestHttpsServer(const CertificateFiles& certificate) {
    fallback.status = 404;
    fallback.contentType.clear();
    server = std::make_unique<httplib::SSLServer>(certificate.certPath.c_str(), certificate.keyPath.c_str());
    if (!server->is_valid()) {
        throw std::runtime_error("TestHttpsServer: cannot load certificate " + certificate.certPath);
    }
    // Answers go out at once (no Nagle delay between headers and body).
    server->set_tcp_nodelay(true);
    // Catch-all routes (not a pre-routing handler, which runs before the body
    // has been read).
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    // Binding happens before the thread starts, so the port is known, and a bind failure can be
    // thrown from here.
    listenPort = server->bind_to_any_port("127.0.0.1");
    if (listenPort <= 0) {
        throw std::runtime_error("TestHttpsServer: cannot bind to 127.0.0.1");
    }
    listenThread = std::thread([this] { server->listen_after_bind(); });
    // Without this wait, a destructor that follows at once could call stop before the server is
    // running.
    server->wait_until_ready();
}

TestHttpsServer::~TestHttpsServer() {
    {
        // Delayed handlers watch stopping and held ones watch releaseGeneration, so both change
        // here. Handlers must be let go before the join, or it would wait for them.
        std::lock_guard<std::mutex> lock(stateMutex);
        stopping = true;
        ++releaseGeneration;
    }
    stateChanged.notify_all();
    server->stop();
    if (listenThread.joinable()) {
        listenThread.join();
    }
}

std::string TestHttpsServer::baseUrl() const { return "https://localhost:" + std::to_string(listenPort); }

void TestHttpsServer::respond(const std::string& method, const std::string& path,
                              const ScriptedResponse& response) {
    respondSequence(method, path, {response});
}

void TestHttpsServer::respondSequence(const std::string& method, const std::string& path,
                                      const std::vector<ScriptedResponse>& responses) {
    std::lock_guard<std::mutex> lock(stateMutex);
    scripts[{method, path}] = responses;
}

void TestHttpsServer::respondByDefault(const ScriptedResponse& response) {
    std::lock_guard<std::mutex> lock(stateMutex);
    fallback = response;
}

ScriptedResponse TestHttpsServer::success(const std::string& dataJson) {
    ScriptedResponse response;
    response.body = "{\"success\":true,\"data\":" + dataJson + "}";
    return response;
}

void TestHttpsServer::release() {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        ++releaseGeneration;
    }
    stateChanged.notify_all();
}

std::size_t TestHttpsServer::heldCount() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return held;
}

// Counts responses held at this moment, so the number falls again after a release. waitForRequests
// instead counts all requests recorded since the last clearRequests.
bool TestHttpsServer::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(stateMutex);
    return stateChanged.wait_for(lock, timeout, [&] { return held >= count; });
}

std::vector<RecordedRequest> TestHttpsServer::requests() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return received;
}

std::size_t TestHttpsServer::requestCount() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return received.size();
}

bool TestHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(stateMutex);
    return stateChanged.wait_for(lock, timeout, [&] { return received.size() >= count; });
}

void TestHttpsServer::clearRequests() {
    std::lock_guard<std::mutex> lock(stateMutex);
    received.clear();
}

void TestHttpsServer::handle(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    record.target = request.target;
    record.path = request.path;
    for (const auto& [key, value] : request.headers) {
        record.headers.emplace_back(key, value);
    }
    record.body = request.body;

    ScriptedResponse answer;
    {
        std::unique_lock<std::mutex> lock(stateMutex);
        received.push_back(std::move(record));
        const auto it = scripts.find({request.method, request.path});
        // A script set to an empty sequence behaves like no script and gets the fallback.
        if (it == scripts.end() || it->second.empty()) {
            answer = fallback;
        } else {
            answer = it->second.front();
            // The last response is kept: with A and B scripted, the first request gets A, and the
            // second and all later ones get B.
            if (it->second.size() > 1) {
                it->second.erase(it->second.begin());
            }
        }
        // The request is announced before any delay or hold, so waitForRequests can return while
        // the answer is still pending.
        stateChanged.notify_all();

        // Waiting gives up the mutex, so other requests proceed meanwhile. Only stopping cuts the
        // delay short; release does not.
        if (answer.delay.count() > 0) {
            stateChanged.wait_for(lock, answer.delay, [&] { return stopping; });
        }
        if (answer.hold && !stopping) {
            // Remembering the generation limits a release to responses already held. If it is 4
            // here, release makes it 5 and this handler leaves, while one that arrives later
            // remembers 5 and keeps waiting.
            const std::size_t generation = releaseGeneration;
            ++held;
            stateChanged.notify_all();
            stateChanged.wait(lock, [&] { return releaseGeneration != generation; });
            --held;
        }
    }

    response.status = answer.status;
    for (const auto& [key, value] : answer.headers) {
        response.set_header(key, value);
    }
    // With body and type both empty no content is set. A body without a type goes out as
    // text/plain.
    if (!answer.body.empty() || !answer.contentType.empty()) {
        response.set_content(answer.body, answer.contentType.empty() ? "text/plain" : answer.contentType);
    }
}

}  // namespace testsupport
