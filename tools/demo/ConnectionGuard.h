// Bounds what a slow or greedy peer can hold of the service. Every TLS
// connection is registered when its handshake starts: a peer address may
// hold only so many at once (more are shut at once), and the handshake plus
// each whole request (headers and body) must arrive within a deadline that
// a watchdog thread enforces by shutting the socket down, however slowly the
// bytes drip. While an answer is written the deadline rests; after it the
// next request must start within the keep-alive wait and then arrive within
// the deadline again.
// Owned by DemoService. The hooks run on request threads (the registration
// inside OpenSSL's callbacks), the watchdog on its own thread; one mutex.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace demo {

class ConnectionGuard {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::chrono::milliseconds requestDeadline{10000};
        std::chrono::milliseconds keepAliveWait{5000};
        size_t connectionsPerPeer = 64;
    };

    explicit ConnectionGuard(Limits limits);
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // Hooks the guard into the server's TLS context; before it accepts.
    void install(SSL_CTX* context);

    // The request on this connection (Request::ssl) has been read: no
    // deadline while it is answered.
    void requestRead(const void* ssl);
    // Its answer is written: the next request must come in time.
    void answered(const void* ssl);
    // More of the peer's bytes are due now (a body after a wait, a channel
    // frame that has begun): they must arrive within the deadline.
    void expect(const void* ssl);

    size_t openConnections();

private:
    struct Connection {
        int fd = -1;
        std::string peer;
        Clock::time_point deadline;
        bool armed = false;
    };

    static int connectionIndex();
    static void onInfo(const SSL* ssl, int where, int ret);
    static void onFree(void* parent, void* pointer, CRYPTO_EX_DATA* data, int index, long argl, void* argp);
    void opened(SSL* ssl);
    void closed(const SSL* ssl);
    void watch();

    const Limits limits;

    std::mutex connectionsMutex;  // guards connections, peers, stopping and nextWake, with wake
    std::condition_variable wake;
    std::map<const SSL*, Connection> connections;
    std::map<std::string, size_t> peers;  // open connections by peer address
    bool stopping = false;
    // When the watchdog looks next: only an earlier deadline wakes it, so a
    // busy connection's answers do not each cost it a wake-up.
    std::chrono::steady_clock::time_point nextWake{};

    std::thread watchdog;
};

}  // namespace demo
