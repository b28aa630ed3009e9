// One secret in the desktop's secret store (the Secret Service of GNOME
// Keyring or KWallet, through libsecret), found by the application's schema
// and one "service" attribute. Every call talks to the session bus and may
// wait for it (or for an unlock prompt): never call from the frame thread.
// Plain object without state of its own; any thread but the main one.
#pragma once

#include <optional>
#include <string>

namespace auth {

class SecretServiceItem {
public:
    enum class Outcome {
        Done,         // stored, found or removed
        NotFound,     // nothing stored under this item
        Unavailable,  // no secret service answered (no bus, no daemon, locked)
        Cancelled,    // given up through the item's Cancellation
    };

    // Ends the calls of every item made with it, those under way and those
    // to come, from any thread: they return Cancelled at once, having
    // changed nothing the caller relies on (a store the service has not
    // confirmed may or may not have been made; it is whole either way).
    class Cancellation {
    public:
        Cancellation();
        ~Cancellation();
        Cancellation(const Cancellation&) = delete;
        Cancellation& operator=(const Cancellation&) = delete;

        void cancel();
        bool cancelled() const;
        // The GCancellable, for the calls.
        void* handle() const { return cancellable; }

    private:
        void* cancellable;
    };

    struct Lookup {
        Outcome outcome = Outcome::Unavailable;
        std::string secret;  // set with Done; the caller wipes it
    };

    // service: what the item is kept for (the API base URL), so that the
    // sessions of two services never meet.
    explicit SecretServiceItem(std::string service, const Cancellation* cancellation = nullptr);

    Outcome store(const std::string& label, const std::string& secret) const;
    Lookup lookup() const;
    // Done also when nothing was stored.
    Outcome remove() const;

private:
    std::string service;
    const Cancellation* cancellation;
};

}  // namespace auth
