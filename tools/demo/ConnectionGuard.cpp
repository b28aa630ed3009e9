/*
 * Ties the life of each TLS connection to an entry in connections by way of OpenSSL's callbacks:
 * the start of a handshake leads through onInfo to opened, and the freeing of the connection
 * through onFree to closed. Between them, answered and expect arm the entry's deadline and
 * requestRead disarms it, while watch sleeps towards the earliest armed one and shuts down sockets
 * that are late. install must run before the server accepts, as entries are made only through its
 * callbacks.
 */
#include "ConnectionGuard.h"

#include "Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace demo {
namespace {

// The guard of a TLS context, and the mark on each connection it registered
// (whose release tells the guard the connection is gone: OpenSSL frees the
// connection before the server closes its socket, so a socket number is
// never shut down after it was handed to someone else).
int contextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string peerOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Peers whose address cannot be read share one count under "?".
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            ::inet_ntop(AF_INET, v6->sin6_addr.s6_addr + 12, text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        }
    }
    return text;
}

}  // namespace

int ConnectionGuard::connectionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &ConnectionGuard::onFree);
    return index;
}

// The watchdog thread starts here; its member is declared last, so all that watch() uses is
// already built.
ConnectionGuard::ConnectionGuard(Limits limits) : limits(limits), watchdog([this] { watch(); }) {}

ConnectionGuard::~ConnectionGuard() {
    {
        // Set under the mutex, so the change cannot fall between the watchdog's test of stopping
        // and its wait, where the notification would be lost.
        std::lock_guard<std::mutex> lock(connectionsMutex);
        stopping = true;
    }
    wake.notify_all();
    watchdog.join();
}

void ConnectionGuard::install(SSL_CTX* context) {
    // Registers the slot and its free callback before the first connection exists.
    connectionIndex();
    SSL_CTX_set_ex_data(context, contextIndex(), this);
    SSL_CTX_set_info_callback(context, &ConnectionGuard::onInfo);
}

void ConnectionGuard::onInfo(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    auto* guard = static_cast<ConnectionGuard*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
    // Later handshake messages on the same connection find it registered.
    if (guard && !SSL_get_ex_data(ssl, connectionIndex())) guard->opened(const_cast<SSL*>(ssl));
}

void ConnectionGuard::onFree(void* parent, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    if (pointer) static_cast<ConnectionGuard*>(pointer)->closed(static_cast<const SSL*>(parent));
}

// A refused connection gets no entry and no mark, so onFree skips it and the count stays right.
void ConnectionGuard::opened(SSL* ssl) {
    const int fd = SSL_get_fd(ssl);
    if (fd < 0) return;
    const std::string peer = peerOf(fd);
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        size_t& count = peers[peer];
        if (count < limits.connectionsPerPeer) {
            ++count;
            const auto deadline = Clock::now() + limits.requestDeadline;
            connections[ssl] = Connection{fd, peer, deadline, true};
            SSL_set_ex_data(ssl, connectionIndex(), this);
            // nextWake is the time the watchdog sleeps to; a later deadline is found by its next
            // pass anyway.
            if (deadline < nextWake) wake.notify_all();
            return;
        }
    }
    // Over the limit: the handshake fails at once and frees the thread.
    ::shutdown(fd, SHUT_RDWR);
    logInfo("Refused a connection from %s: %zu connections from there are open", peer.c_str(),
            limits.connectionsPerPeer);
}

void ConnectionGuard::closed(const SSL* ssl) {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    auto it = connections.find(ssl);
    if (it == connections.end()) return;
    auto peer = peers.find(it->second.peer);
    // Dropping an address at zero keeps peers from growing with each address ever seen.
    if (peer != peers.end() && --peer->second == 0) peers.erase(peer);
    connections.erase(it);
}

void ConnectionGuard::requestRead(const void* ssl) {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    auto it = connections.find(static_cast<const SSL*>(ssl));
    if (it != connections.end()) it->second.armed = false;
}

void ConnectionGuard::answered(const void* ssl) {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    auto it = connections.find(static_cast<const SSL*>(ssl));
    if (it == connections.end()) return;
    // With the default limits this is 5000 + 10000 = 15000 ms from now, for the wait and the whole
    // next request together.
    it->second.deadline = Clock::now() + limits.keepAliveWait + limits.requestDeadline;
    it->second.armed = true;
    if (it->second.deadline < nextWake) wake.notify_all();
}

void ConnectionGuard::expect(const void* ssl) {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    auto it = connections.find(static_cast<const SSL*>(ssl));
    if (it == connections.end()) return;
    it->second.deadline = Clock::now() + limits.requestDeadline;
    it->second.armed = true;
    if (it->second.deadline < nextWake) wake.notify_all();
}

size_t ConnectionGuard::openConnections() {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    return connections.size();
}

// Holds the mutex except while waiting. It asks for a sleep of at most a second, and an early
// wake-up just leads to another pass.
void ConnectionGuard::watch() {
    std::unique_lock<std::mutex> lock(connectionsMutex);
    while (!stopping) {
        const auto now = Clock::now();
        auto next = now + std::chrono::seconds(1);
        for (auto& [ssl, c] : connections) {
            if (!c.armed) continue;
            if (c.deadline <= now) {
                // Logged first, so whoever sees the close finds the line.
                logInfo("Closed a connection from %s: its request did not arrive within %lld ms",
                        c.peer.c_str(), static_cast<long long>(limits.requestDeadline.count()));
                // Still registered, so the socket is still this connection's.
                ::shutdown(c.fd, SHUT_RDWR);
                // The entry stays until OpenSSL frees the connection; disarming it prevents a
                // second shutdown and log line in the next pass.
                c.armed = false;
            } else {
                next = std::min(next, c.deadline);
            }
        }
        nextWake = next;
        wake.wait_until(lock, next);
    }
}

}  // namespace demo
