/*
 * Collects message parts in one string until the final one, and only counts bytes once the cap is
 * passed.
 */
#include "network/WebSocketMessageBuffer.h"

#include <utility>

namespace network {

WebSocketMessageBuffer::Outcome WebSocketMessageBuffer::add(const char* data, std::size_t size, bool final) {
    // The subtraction cannot wrap, as pending never exceeds cap. With cap 10 and 8 held, 5 more
    // bytes overflow, counted as 13.
    if (!overflowing && size > cap - pending.size()) {
        // Past the cap: what was kept goes, only the size is counted on.
        overflowing = true;
        overflow = pending.size();
        pending.clear();
        pending.shrink_to_fit();
    }
    if (overflowing) {
        overflow += size;
        if (!final) {
            return Outcome::Partial;
        }
        dropped = overflow;
        overflowing = false;
        overflow = 0;
        return Outcome::Dropped;
    }
    pending.append(data, size);
    return final ? Outcome::Complete : Outcome::Partial;
}

std::string WebSocketMessageBuffer::take() {
    std::string message = std::move(pending);
    // A moved-from string has unspecified contents, and add measures its size.
    pending.clear();
    return message;
}

// Leaves dropped as it was.
void WebSocketMessageBuffer::reset() {
    pending.clear();
    overflowing = false;
    overflow = 0;
}

}  // namespace network
