/*
 * Produces growing, randomised waits: next() takes a random share of the current ceiling, then
 * doubles the ceiling for the following call until reset().
 */
#include "ui/RetryBackoff.h"

#include <algorithm>
#include <memory>
#include <random>
#include <utility>

RetryBackoff::RetryBackoff(std::function<double()> unitSource) : unit(std::move(unitSource)) {
    if (!unit) {
        // Held by shared_ptr so that copies of the function advance one generator.
        auto generator = std::make_shared<std::minstd_rand>(std::random_device{}());
        unit = [generator] { return std::uniform_real_distribution<double>(0.0, 1.0)(*generator); };
    }
}

std::chrono::milliseconds RetryBackoff::next() {
    // A unit() of 0.5 gives 0.875, so 875 ms at the first ceiling.
    const double share = 0.75 + 0.25 * std::clamp(unit(), 0.0, 1.0);
    const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(ceiling.count() * share));
    ceiling = std::min(longest, ceiling * 2);
    return std::max(std::chrono::milliseconds(1), wait);
}
