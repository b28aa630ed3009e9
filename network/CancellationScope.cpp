#include "network/CancellationScope.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace network {

namespace {

thread_local CancellationScope* boundScope = nullptr;

}  // namespace

CancellationScope::~CancellationScope() = default;

void CancellationScope::cancel() {
    std::vector<std::shared_ptr<httplib::ClientImpl>> clients;
    {
        std::lock_guard<std::mutex> lock(mutex);
        isCancelled = true;
        for (Registration* registration : registrations) {
            for (const int socket : registration->sockets) {
                ::shutdown(socket, SHUT_RDWR);
            }
            if (registration->client) {
                clients.push_back(registration->client);
            }
        }
    }
    // Outside the lock: the library's stop waits for its socket lock, which a
    // request holds while it connects (and registers sockets). With the
    // sockets shut down that phase ends at once.
    for (const auto& client : clients) {
        client->stop();
    }
}

CancellationScope::Binding::Binding(CancellationScope& scope) : previous(boundScope) { boundScope = &scope; }

CancellationScope::Binding::~Binding() { boundScope = previous; }

CancellationScope* CancellationScope::current() { return boundScope; }

CancellationScope::Registration::Registration(CancellationScope* scope,
                                              std::shared_ptr<httplib::ClientImpl> client)
    : scope(scope), client(std::move(client)) {
    if (scope != nullptr) {
        std::lock_guard<std::mutex> lock(scope->mutex);
        scope->registrations.push_back(this);
    }
}

CancellationScope::Registration::~Registration() {
    if (scope == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(scope->mutex);
    auto& list = scope->registrations;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    for (const int socket : sockets) {
        ::close(socket);
    }
}

void CancellationScope::Registration::adoptSocket(int socket) {
    if (scope == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(scope->mutex);
    if (scope->cancelled()) {
        ::shutdown(socket, SHUT_RDWR);
        return;
    }
    // The duplicate keeps the socket (and its number) alive until the
    // request is over, so a shutdown never reaches a reused descriptor.
    const int duplicate = ::dup(socket);
    if (duplicate >= 0) {
        sockets.push_back(duplicate);
    }
}

}  // namespace network
