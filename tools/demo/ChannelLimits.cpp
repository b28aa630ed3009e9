/*
 * Counts open channels in total and by address under one mutex. open tests and takes a place
 * within one lock, so two threads cannot both get the last one; each success needs one close with
 * the same address.
 */
#include "ChannelLimits.h"

namespace demo {

ChannelLimits::Refusal ChannelLimits::checkLocked(const std::string& peer) const {
    const auto found = byPeer.find(peer);
    // The address limit is tested first, so Peer is the answer when both are reached.
    if (found != byPeer.end() && found->second >= limits.perPeer) return Refusal::Peer;
    if (openCount >= limits.total) return Refusal::Total;
    return Refusal::None;
}

ChannelLimits::Refusal ChannelLimits::open(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex);
    const Refusal refusal = checkLocked(peer);
    if (refusal == Refusal::None) {
        ++openCount;
        ++byPeer[peer];
    }
    return refusal;
}

void ChannelLimits::close(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = byPeer.find(peer);
    if (found == byPeer.end()) return;
    --openCount;
    if (--found->second == 0) byPeer.erase(found);
}

ChannelLimits::Refusal ChannelLimits::check(const std::string& peer) const {
    std::lock_guard<std::mutex> lock(mutex);
    return checkLocked(peer);
}

size_t ChannelLimits::openChannels() const {
    std::lock_guard<std::mutex> lock(mutex);
    return openCount;
}

}  // namespace demo
