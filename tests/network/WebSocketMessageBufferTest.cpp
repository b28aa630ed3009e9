// Joining received parts into messages, at the edges of the cap.
#include "network/WebSocketMessageBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using network::WebSocketMessageBuffer;
using Outcome = WebSocketMessageBuffer::Outcome;

TEST(WebSocketMessageBufferTest, PartsBecomeOneMessageUpToTheCap) {
    constexpr std::size_t cap = 10;
    struct Case {
        const char* name;
        // With the cap of 10, the parts 4+4+2 just fit and 4+4+3 make 11, one too many.
        std::vector<std::string> parts;  // the last one is final
        Outcome outcome;
    };
    const Case cases[] = {
        {"one part", {"abc"}, Outcome::Complete},
        {"empty message", {""}, Outcome::Complete},
        {"parts up to the cap exactly", {"abcd", "efgh", "ij"}, Outcome::Complete},
        {"one byte over in the last part", {"abcd", "efgh", "ijk"}, Outcome::Dropped},
        {"one part over the cap", {"abcdefghijk"}, Outcome::Dropped},
        {"over the cap early, small parts after", {"abcdefghijkl", "m", "n"}, Outcome::Dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketMessageBuffer buffer(cap);
        std::string whole;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const bool final = i + 1 == c.parts.size();
            const Outcome outcome = buffer.add(c.parts[i].data(), c.parts[i].size(), final);
            // Going over the cap is reported only with the final part. In the last case the first
            // part alone has 12 bytes against a cap of 10, yet it and "m" still give Partial, and
            // "n" gives Dropped.
            EXPECT_EQ(outcome, final ? c.outcome : Outcome::Partial);
            whole += c.parts[i];
        }
        if (c.outcome == Outcome::Complete) {
            EXPECT_EQ(buffer.take(), whole);
        } else {
            // The count covers the whole message, including parts that came after the cap was
            // passed: 12+1+1 is 14.
            EXPECT_EQ(buffer.droppedBytes(), whole.size());
        }
        // The next message starts afresh.
        ASSERT_EQ(buffer.add("xy", 2, true), Outcome::Complete);
        EXPECT_EQ(buffer.take(), "xy");
    }
}

TEST(WebSocketMessageBufferTest, ResetForgetsAHalfReceivedMessage) {
    WebSocketMessageBuffer buffer(4);
    buffer.add("abc", 3, false);
    buffer.reset();
    // Without the reset this would also be Complete, since "abcd" just fits the cap of 4, so the
    // text taken below is what shows that "abc" is gone.
    ASSERT_EQ(buffer.add("d", 1, true), Outcome::Complete);
    EXPECT_EQ(buffer.take(), "d");
    buffer.add("abcdef", 6, false);  // over the cap
    buffer.reset();
    // Had the over-cap state survived the reset, this part would end the old message and be
    // Dropped.
    ASSERT_EQ(buffer.add("e", 1, true), Outcome::Complete);
    EXPECT_EQ(buffer.take(), "e");
}

}  // namespace
