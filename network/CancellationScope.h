// Lets one owner end every API request its thread has in flight: a thread
// binds a scope (Binding), the HTTP client registers each request's
// connection with the scope bound on the calling thread, and cancel() shuts
// those connections down, so the requests fail at once with
// "Request cancelled"; requests started under a cancelled scope fail before
// they connect. File transfers (HttpsTransfer) made under a scope end the same
// way. The HTTP worker, the image loader and the sign-in flow bind one on
// their threads and cancel it when they stop. Shared between the owner and
// the clients; cancel and cancelled from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace httplib {
class ClientImpl;
}

namespace network {

class CancellationScope {
public:
    CancellationScope() = default;
    ~CancellationScope();

    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

    // Shuts down every registered connection and marks the scope cancelled
    // for good. Returns without waiting for the requests. Any thread.
    void cancel();
    bool cancelled() const { return isCancelled.load(); }

    // Binds the scope to the constructing thread until destroyed; bindings
    // nest. The scope must outlive the binding.
    class Binding {
    public:
        explicit Binding(CancellationScope& scope);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        CancellationScope* previous;
    };

    // The scope bound on the calling thread, or nullptr.
    static CancellationScope* current();

    // One request's hold on the scope, made on the request's thread: the
    // library client (if given; cancel then calls its stop) and the sockets
    // adopted are registered while the request lives. A null scope registers
    // nothing.
    class Registration {
    public:
        Registration(CancellationScope* scope, std::shared_ptr<httplib::ClientImpl> client);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

        // True when the request must not start or has been cancelled.
        bool cancelled() const { return scope != nullptr && scope->cancelled(); }
        // Called by the library for every socket it creates, before it
        // connects: keeps a duplicate of the descriptor so cancel can shut
        // the socket down in any phase (the library's own stop waits while
        // a connection is being set up).
        void adoptSocket(int socket);

    private:
        friend class CancellationScope;
        CancellationScope* scope;
        std::shared_ptr<httplib::ClientImpl> client;
        std::vector<int> sockets;  // duplicates, guarded by the scope's mutex
    };

private:
    std::atomic<bool> isCancelled{false};
    std::mutex mutex;                          // guards registrations and their sockets
    std::vector<Registration*> registrations;  // the requests in flight
};

}  // namespace network
