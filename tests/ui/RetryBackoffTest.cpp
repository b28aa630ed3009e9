// The waits between attempts while offline: doubling from 1 s to 60 s, each
// somewhere in the upper three quarters of its step, and from 1 s again once
// the service answered.
#include "ui/RetryBackoff.h"

#include <gtest/gtest.h>

#include <vector>

using std::chrono::milliseconds;

TEST(RetryBackoffTest, WaitsDoubleToAMinuteWithinTheirJitter) {
    struct Case {
        const char* name;
        double unit;
        std::vector<long long> waits;
    };
    const Case cases[] = {
        {"longest", 0.999999, {999, 1999, 3999, 7999, 15999, 31999, 59999, 59999}},
        {"shortest", 0.0, {750, 1500, 3000, 6000, 12000, 24000, 45000, 45000}},
        {"out of range is clamped", 7.0, {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetryBackoff backoff([&c] { return c.unit; });
        for (const long long wait : c.waits) {
            EXPECT_EQ(backoff.next().count(), wait);
        }
        backoff.reset();
        EXPECT_EQ(backoff.next().count(), c.waits[0]);
    }
    // The default jitter stays within the bounds too.
    RetryBackoff random;
    for (long long step : {1000, 2000, 4000}) {
        const auto wait = random.next();
        EXPECT_GE(wait, milliseconds(step * 3 / 4));
        EXPECT_LE(wait, milliseconds(step));
    }
}
