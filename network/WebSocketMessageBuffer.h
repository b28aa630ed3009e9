// Joins the pieces of received WebSocket messages: libwebsockets hands a
// message over in parts (one per fragment, and a frame larger than its
// receive buffer in several), and only the last part of the last fragment
// completes it. A message larger than the cap is dropped as a whole. Owned by
// the WebSocket client; worker thread only.
#pragma once

#include <cstddef>
#include <string>

namespace network {

class WebSocketMessageBuffer {
public:
    // The largest message kept; the sign-in messages are far smaller.
    static constexpr std::size_t maxMessageBytes = 1024 * 1024;

    enum class Outcome {
        Partial,   // more parts to come
        Complete,  // take() gives the whole message
        Dropped,   // the message passed the cap; its parts are gone
    };

    explicit WebSocketMessageBuffer(std::size_t cap = maxMessageBytes) : cap(cap) {}

    // Adds one part; final marks the last part of the message. A message
    // over the cap is reported once, at its last part; droppedBytes() then
    // says how large it was.
    Outcome add(const char* data, std::size_t size, bool final);
    // The completed message; the buffer is empty afterwards.
    std::string take();
    std::size_t droppedBytes() const { return dropped; }
    // Forgets a half-received message (a new connection).
    void reset();

private:
    const std::size_t cap;
    std::string pending;
    bool overflowing = false;  // the current message has passed the cap
    std::size_t overflow = 0;  // its bytes so far
    std::size_t dropped = 0;   // size of the last dropped message
};

}  // namespace network
