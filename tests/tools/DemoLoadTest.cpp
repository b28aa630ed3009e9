// The demo service under bounded load and abuse, on loopback, from this
// process while the service runs as its own: 200 concurrent clients sending
// 5,000 requests with keep-alive and without; a normal request while 100
// connections drip their headers; the per-address connection cap, the
// whole-request deadline and the 503 of a full queue. Each client binds its
// own loopback address (127.0.0.x) so the service sees several peers, as it
// would in the field.
// Latency figures are printed beside a baseline of the same requests sent
// one at a time in the same run (and kept as test properties); the
// assertions are about failures, never about time.
#include "support/DemoServiceProcess.h"
#include "support/ListenBacklog.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kRoutes[] = {
    "/api/v1/public/games",
    "/api/v1/public/games?page=2&type=game",
    "/api/v1/public/user/aurora/games/starfall-odyssey",
    "/api/v1/public/user/aurora/games/starfall-odyssey/changelog",
    "/api/v1/public/user/aurora",
    "/images/g01-thumb-256x256.png",
};

std::string loopback(int host) { return "127.0.0." + std::to_string(host); }

// A sanitizer build of the service is many times slower: its figures mean
// nothing, and the full load would starve the tests running beside it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A raw TLS connection from a chosen loopback address, for peers that do
// what no well-behaved client does: hold a connection, send half a request.
class TlsPeer {
public:
    TlsPeer(const std::string& source, int port, const std::string& caFile) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        tcp = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
              ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        int on = 1;
        if (tcp) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A service that never answers fails the peer's reads instead of hanging the test.
        const timeval patience{30, 0};
        if (tcp) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    ~TlsPeer() {
        if (ssl) SSL_free(ssl);
        SSL_CTX_free(context);
        if (fd >= 0) ::close(fd);
    }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    bool connected() const { return tcp; }

    // The handshake, the certificate checked for "localhost"; false when the
    // service shuts the connection instead.
    bool handshake() {
        if (!tcp) return false;
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        return SSL_connect(ssl) == 1;
    }

    bool send(const std::string& bytes) {
        return ssl &&
               SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }

    // Drips one byte of `drip` every `interval` until the service closes the
    // connection (true) or `limit` passes (false).
    bool closedWhileDripping(const std::string& drip, std::chrono::milliseconds interval,
                             std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        size_t next = 0;
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(interval.count())) > 0) {
                char buffer[256];
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) return true;
                continue;  // an answer; the close follows
            }
            if (!send(std::string(1, drip[next++ % drip.size()]))) return true;
        }
        return false;
    }

    // Asks for the sign-in channel and returns the answer's status (101 once
    // upgraded); 0 when no answer came within 10 s. The channel then stays
    // open as long as this peer does.
    int openChannel() {
        const std::string request =
            "GET /api/v1/public/websocket HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: quorvex\r\n\r\n";
        if (!send(request)) return 0;
        std::string head;
        const auto end = Clock::now() + 10s;
        while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < end) {
            if (SSL_pending(ssl) == 0) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
            }
            char buffer[512];
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
        }
        int status = 0;
        return std::sscanf(head.c_str(), "HTTP/1.1 %d", &status) == 1 ? status : 0;
    }

private:
    int fd = -1;
    bool tcp = false;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
};

std::unique_ptr<httplib::SSLClient> clientFor(const DemoServiceProcess& service, const std::string& source,
                                              bool keepAlive) {
    auto c = std::make_unique<httplib::SSLClient>("localhost", service.port());
    c->set_ca_cert_path(service.caFile().c_str());
    c->enable_server_certificate_verification(true);
    c->set_interface(source);
    c->set_keep_alive(keepAlive);
    // The load comes from this process, whose 200 threads take most of a
    // small machine's cores from the service: on two cores a handshake can
    // wait over 10 s for its turn. The clients wait longer than the
    // service's own deadline, so a failure is the service's refusal, never
    // the load generator's impatience.
    c->set_connection_timeout(30);
    c->set_read_timeout(30);
    return c;
}

struct Figures {
    size_t requests = 0, failures = 0;
    double p50 = 0, p99 = 0, max = 0;  // milliseconds
    double seconds = 0;
};

// `clients` threads share `requests` requests over the routes; client i
// binds 127.0.0.(2 + i % addresses).
Figures load(const DemoServiceProcess& service, int clients, int requests, bool keepAlive, int addresses) {
    std::atomic<int> next{0};
    std::atomic<size_t> failures{0};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            auto client = clientFor(service, loopback(2 + i % addresses), keepAlive);
            for (int n; (n = next++) < requests;) {
                const auto t0 = Clock::now();
                auto r = client->Get(kRoutes[n % std::size(kRoutes)]);
                latencies[static_cast<size_t>(i)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!r || r->status != 200) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    Figures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    f.requests = all.size();
    f.failures = failures;
    if (!all.empty()) {
        f.p50 = all[all.size() / 2];
        f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        f.max = all.back();
    }
    return f;
}

void report(const char* what, const Figures& f) {
    std::printf(
        "[figures] %-36s %5zu requests %3zu failed  p50 %7.2f ms  p99 %7.2f ms  max %7.1f ms  %.2f s\n", what,
        f.requests, f.failures, f.p50, f.p99, f.max, f.seconds);
    ::testing::Test::RecordProperty(std::string(what) + " p50 ms", std::to_string(f.p50));
    ::testing::Test::RecordProperty(std::string(what) + " p99 ms", std::to_string(f.p99));
}

class DemoLoadTest : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& args = {}) {
        // Peers write to connections the service has shut.
        std::signal(SIGPIPE, SIG_IGN);
        if (!DemoServiceProcess::available())
            GTEST_SKIP() << "orbalune-demo is not built in this configuration";
        ASSERT_TRUE(service.start(args)) << service.lastError();
        // The clients bind loopback addresses beyond 127.0.0.1, which Linux
        // has on lo. Checked without a connection, which would take a thread.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, loopback(2).c_str(), &address.sin_addr);
        const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (!bound) GTEST_SKIP() << "this system has no 127.0.0.2 on loopback";
    }
    void TearDown() override {
        if (service.port()) {
            EXPECT_EQ(service.stop(), 0) << service.log();
        }
    }

    DemoServiceProcess service;
};

}  // namespace

// The backlog the service really listens with, read from the kernel: a
// short one overflows under a burst of new connections, which then wait
// for SYNs sent again (a second and more each).
TEST_F(DemoLoadTest, ListensWithALongBacklog) {
    start({"--quiet"});
    const std::optional<unsigned> backlog = testsupport::listenBacklog(service.port());
    ASSERT_TRUE(backlog.has_value()) << "no listening socket on port " << service.port();
    const unsigned expected = std::min(1024u, testsupport::largestListenBacklog().value_or(1024u));
    std::printf("[figures] listen backlog of the service's socket: %u (somaxconn %u)\n", *backlog,
                testsupport::largestListenBacklog().value_or(0u));
    EXPECT_EQ(*backlog, expected);
}

TEST_F(DemoLoadTest, TwoHundredClientsWithAndWithoutKeepAlive) {
    start({"--quiet"});
    const int kClients = kSanitized ? 50 : 200, kRequests = kSanitized ? 1000 : 5000, kAddresses = 8;
    for (bool keepAlive : {true, false}) {
        SCOPED_TRACE(keepAlive ? "keep-alive" : "a connection per request");
        const Figures baseline = load(service, 1, 200, keepAlive, 1);
        const Figures loaded = load(service, kClients, kRequests, keepAlive, kAddresses);
        report(keepAlive ? "keep-alive, one client" : "new connections, one client", baseline);
        report(keepAlive ? "keep-alive, 200 clients" : "new connections, 200 clients", loaded);
        EXPECT_EQ(baseline.failures, 0u);
        EXPECT_EQ(loaded.requests, static_cast<size_t>(kRequests));
        EXPECT_EQ(loaded.failures, 0u);
    }
}

// Sign-in channels held open (each would wait minutes for a browser) leave
// the request threads to requests: with 16 request threads, 64 channels from
// eight addresses stay open while requests from a ninth are all answered. A
// channel past an address's limit is answered 429, one past the total 503,
// both before the upgrade.
TEST_F(DemoLoadTest, ChannelsHeldOpenLeaveRequestsAnswered) {
    constexpr int kAddresses = 8, kPerAddress = 8;
    start({"--quiet", "--threads", "16", "--channels", std::to_string(kAddresses * kPerAddress),
           "--channels-per-peer", std::to_string(kPerAddress)});
    const Figures baseline = load(service, 8, 400, true, 1);
    std::vector<std::unique_ptr<TlsPeer>> channels;
    for (int address = 0; address < kAddresses; ++address) {
        for (int i = 0; i < kPerAddress; ++i) {
            channels.push_back(
                std::make_unique<TlsPeer>(loopback(10 + address), service.port(), service.caFile()));
            ASSERT_TRUE(channels.back()->handshake()) << "channel " << channels.size();
            ASSERT_EQ(channels.back()->openChannel(), 101) << "channel " << channels.size();
        }
    }
    TlsPeer overPeer(loopback(10), service.port(), service.caFile());
    ASSERT_TRUE(overPeer.handshake());
    EXPECT_EQ(overPeer.openChannel(), 429) << "past the limit of one address";
    TlsPeer overTotal(loopback(30), service.port(), service.caFile());
    ASSERT_TRUE(overTotal.handshake());
    EXPECT_EQ(overTotal.openChannel(), 503) << "past the limit of all";

    const Figures held = load(service, 8, 400, true, 1);
    report("requests, no channel open", baseline);
    report("requests, 64 channels held open", held);
    std::printf("[figures] channels held open while requests were answered: %zu\n", channels.size());
    EXPECT_EQ(baseline.failures, 0u);
    EXPECT_EQ(held.requests, 400u);
    EXPECT_EQ(held.failures, 0u);
    // Every channel is still open: there is still no place for another.
    TlsPeer stillFull(loopback(31), service.port(), service.caFile());
    ASSERT_TRUE(stillFull.handshake());
    EXPECT_EQ(stillFull.openChannel(), 503);
}

// 100 connections from four addresses send half a request line and then a
// byte now and then; a normal request from another address is answered.
// The deadline is long here, so that they stay open while it is.
TEST_F(DemoLoadTest, DrippingConnectionsDoNotStarveOthers) {
    start({"--request-timeout", "120"});
    const Figures baseline = load(service, 1, 20, false, 1);
    std::vector<std::unique_ptr<TlsPeer>> drippers;
    for (int i = 0; i < 100; ++i) {
        drippers.push_back(std::make_unique<TlsPeer>(loopback(10 + i % 4), service.port(), service.caFile()));
        ASSERT_TRUE(drippers.back()->handshake()) << i;
        ASSERT_TRUE(drippers.back()->send("GET /api/v1/public/games HTTP/1.1\r\nHo"));
    }
    for (auto& d : drippers) d->send("s");
    auto client = clientFor(service, loopback(1), false);
    client->set_read_timeout(5);  // a starved service would leave it hanging
    std::vector<double> latencies;
    size_t failures = 0;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        auto r = client->Get("/api/v1/public/games");
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r || r->status != 200) ++failures;
    }
    std::sort(latencies.begin(), latencies.end());
    Figures probe;
    probe.requests = latencies.size();
    probe.failures = failures;
    probe.p50 = latencies[latencies.size() / 2];
    probe.p99 = probe.max = latencies.back();
    report("new connections, idle service", baseline);
    report("new connections, 100 dripping", probe);
    EXPECT_EQ(probe.failures, 0u);
    for (auto& d : drippers) EXPECT_TRUE(d->send("t")) << "the dripping connections were held open";
}

TEST_F(DemoLoadTest, OneAddressHoldsOnlySoManyConnections) {
    start({"--connections-per-peer", "4"});
    std::vector<std::unique_ptr<TlsPeer>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<TlsPeer>(loopback(20), service.port(), service.caFile()));
        ASSERT_TRUE(held.back()->handshake()) << i;
        ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\n"));
    }
    TlsPeer fifth(loopback(20), service.port(), service.caFile());
    EXPECT_FALSE(fifth.handshake()) << "a fifth connection from one address is shut at once";
    auto other = clientFor(service, loopback(21), false);
    auto r = other->Get("/api/v1/public/games");
    ASSERT_TRUE(r) << "another address is served";
    EXPECT_EQ(r->status, 200);
}

// A byte every 200 ms beats any per-read timeout, not the whole-request one.
TEST_F(DemoLoadTest, DrippingRequestMeetsTheDeadline) {
    start({"--request-timeout", "2"});
    TlsPeer peer(loopback(22), service.port(), service.caFile());
    ASSERT_TRUE(peer.handshake());
    ASSERT_TRUE(peer.send("GET / HTTP/1.1\r\n"));
    EXPECT_TRUE(peer.closedWhileDripping("X-Slow: 1\r\n", 200ms, 30s));
    EXPECT_NE(service.log().find("its request did not arrive within 2000 ms"), std::string::npos)
        << service.log();
}

TEST_F(DemoLoadTest, FullQueueAnswers503) {
    start({"--threads", "2", "--queue", "1"});
    // Both request threads held by half requests, one connection waiting.
    // Each connects once the one before it has a thread: two connections
    // queued before a thread took the first would fill the queue, and the
    // second would go to the reserve.
    TlsPeer first(loopback(30), service.port(), service.caFile());
    ASSERT_TRUE(first.handshake());
    TlsPeer second(loopback(31), service.port(), service.caFile());
    ASSERT_TRUE(second.handshake());
    ASSERT_TRUE(first.send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(second.send("GET / HTTP/1.1\r\n"));
    TlsPeer waiting(loopback(32), service.port(), service.caFile());
    ASSERT_TRUE(waiting.connected());

    auto client = clientFor(service, loopback(33), false);
    auto busy = client->Get("/api/v1/public/games");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->get_header_value("Retry-After"), "1");
    const auto body = nlohmann::json::parse(busy->body, nullptr, false);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["error"]["code"], 5003);
}
