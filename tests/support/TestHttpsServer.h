// A real HTTPS server on 127.0.0.1 (cpp-httplib's SSLServer, ephemeral port)
// for client tests. It records every request it receives (method, target,
// path, headers, body) and answers with responses scripted per method and
// path: a status, headers, a body, an optional delay, and optionally held
// until the test releases it. Unscripted requests get 404 with an empty body.
// Any thread; the server's own threads are joined by the destructor.
#pragma once

#include "support/TestCertificates.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace testsupport {

struct RecordedRequest {
    std::string method;
    std::string target;  // exactly as sent: path plus "?" and the raw query
    std::string path;    // decoded path, without the query
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;

    bool hasHeader(const std::string& name) const;      // name compared without case
    std::string header(const std::string& name) const;  // first value, "" when absent
};

struct ScriptedResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // waited before answering
    bool hold = false;                   // wait for release() before answering
};

class TestHttpsServer {
public:
    // Serves with the given certificate (default: localhost signed by the
    // shared test CA). Throws std::runtime_error when it cannot listen.
    explicit TestHttpsServer(const CertificateFiles& certificate = TestCertificates::shared().localhost());
    // Releases held responses, stops the server and joins its threads.
    ~TestHttpsServer();

    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    int port() const { return listenPort; }
    // "https://localhost:<port>"
    std::string baseUrl() const;
    // The CA the default certificate is signed by.
    static std::string caBundle() { return TestCertificates::shared().caCertPath(); }

    // Answers every request with this method and decoded path (query ignored)
    // with the response, replacing earlier scripts for it.
    void respond(const std::string& method, const std::string& path, const ScriptedResponse& response);
    // Answers successive requests with the responses in turn; the last one
    // stays for every further request.
    void respondSequence(const std::string& method, const std::string& path,
                         const std::vector<ScriptedResponse>& responses);
    // The answer for requests no script matches (default: 404, empty body).
    void respondByDefault(const ScriptedResponse& response);
    // Shortcut: 200 with {"success": true, "data": <dataJson>}.
    static ScriptedResponse success(const std::string& dataJson);

    // Lets every response held so far go.
    void release();
    // Number of responses waiting for release() right now.
    std::size_t heldCount() const;
    // Waits (up to timeout) until count responses are held. True when reached.
    bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // Waits (up to timeout) until count requests were received.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clearRequests();

private:
    void handle(const httplib::Request& request, httplib::Response& response);

    std::unique_ptr<httplib::SSLServer> server;
    std::thread listenThread;
    int listenPort = 0;

    // Scripts, records and holds, guarded by stateMutex
    mutable std::mutex stateMutex;
    mutable std::condition_variable stateChanged;
    std::map<std::pair<std::string, std::string>, std::vector<ScriptedResponse>> scripts;
    ScriptedResponse fallback;
    std::vector<RecordedRequest> received;
    std::size_t held = 0;
    std::size_t releaseGeneration = 0;
    bool stopping = false;
};

}  // namespace testsupport
