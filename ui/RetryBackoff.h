// The waits between automatic attempts while the service cannot be reached:
// 1 second, doubling up to 60, each drawn from its upper three quarters so
// that clients that lost the service together do not come back together.
// Plain value owned by whoever retries; one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

class RetryBackoff {
public:
    static constexpr std::chrono::milliseconds first{1000};
    static constexpr std::chrono::milliseconds longest{60000};

    // unit: a number in [0, 1) for each wait's jitter (a seeded generator by
    // default).
    explicit RetryBackoff(std::function<double()> unit = {});

    // The wait before the next attempt; each call doubles the next one.
    std::chrono::milliseconds next();
    // The service answered: the next outage starts at `first` again.
    void reset() { ceiling = first; }

private:
    std::chrono::milliseconds ceiling = first;
    std::function<double()> unit;
};
