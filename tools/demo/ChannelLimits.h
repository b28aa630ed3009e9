// Bounds the sign-in channels the service keeps open: so many in all and so
// many from one address. An open channel holds a thread of its own for as
// long as it lives (RequestQueue::leavePool), outside the request threads,
// so these limits are what bounds the threads channels take. Owned by
// DemoService; any thread; one mutex.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace demo {

class ChannelLimits {
public:
    struct Limits {
        size_t total = 256;
        size_t perPeer = 8;
    };
    enum class Refusal { None, Total, Peer };

    explicit ChannelLimits(Limits limits) : limits(limits) {}

    // Takes a place for a channel from the address; None when it got one,
    // which close() then gives back.
    Refusal open(const std::string& peer);
    void close(const std::string& peer);
    // What open() would answer now, taking nothing.
    Refusal check(const std::string& peer) const;
    size_t openChannels() const;

private:
    Refusal checkLocked(const std::string& peer) const;  // mutex held

    const Limits limits;
    mutable std::mutex mutex;              // guards open and byPeer
    size_t openCount = 0;                  // channels open in all
    std::map<std::string, size_t> byPeer;  // channels open by address
};

}  // namespace demo
