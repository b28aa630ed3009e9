// An HTTPS server on 127.0.0.1 (certificate: localhost, signed by the shared
// test CA) that answers every GET with status 200, announces the full length
// of its body, sends only the first half and then drops the connection: a
// download cut off mid-body. Counts the requests it gets. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace testsupport {

class TruncatingHttpsServer {
public:
    explicit TruncatingHttpsServer(std::string fullBody);
    ~TruncatingHttpsServer();

    TruncatingHttpsServer(const TruncatingHttpsServer&) = delete;
    TruncatingHttpsServer& operator=(const TruncatingHttpsServer&) = delete;

    int port() const { return listenPort; }
    std::string baseUrl() const { return "https://localhost:" + std::to_string(listenPort); }
    std::size_t requestCount() const { return requests.load(); }

private:
    std::string body;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listenThread;
    int listenPort = 0;
    std::atomic<std::size_t> requests{0};
};

}  // namespace testsupport
