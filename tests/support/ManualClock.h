// A steady clock that only moves when a test advances it, for components that
// take a clock (timeouts, cooldowns) so tests need not wait. Safe to read and
// advance from different threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class ManualClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    TimePoint now() const { return base + std::chrono::nanoseconds(offset->load()); }
    void advance(std::chrono::nanoseconds step) { offset->fetch_add(step.count()); }

    // A callable that keeps reading this clock's time even if it is copied
    // into a component that outlives the test's object.
    std::function<TimePoint()> function() const {
        auto shared = offset;
        const TimePoint start = base;
        return [shared, start] { return start + std::chrono::nanoseconds(shared->load()); };
    }

private:
    const TimePoint base = std::chrono::steady_clock::now();
    std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
};
