/*
 * Turns byte counts into short text, stepping up a unit until the rounded figure stays below 1000.
 */
#include "ui/ByteSize.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace {

constexpr double unitStep = 1000.0;
constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};

}  // namespace

std::string formatByteSize(std::int64_t bytes) {
    if (bytes < 0) {
        bytes = 0;
    }
    if (bytes < 1000) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    // The figure in tenths of the unit, as it is shown: 999,950 bytes is
    // "1.0 MB", not "1000.0 KB".
    double divisor = unitStep;
    std::size_t unit = 0;
    long long tenths = std::llround(static_cast<double>(bytes) * 10.0 / divisor);
    // Tests the rounded figure, not the raw one: 999,950 bytes round to 10000 tenths of a KB, so
    // the loop moves on to MB and gets 10 tenths. The largest 64-bit count ends as "9.2 EB".
    while (tenths >= 10000 && unit + 1 < units.size()) {
        divisor *= unitStep;
        ++unit;
        tenths = std::llround(static_cast<double>(bytes) * 10.0 / divisor);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%lld %s", tenths / 10, tenths % 10, units[unit]);
    return text;
}

std::string formatByteProgress(std::int64_t received, std::int64_t total) {
    return formatByteSize(received) + " / " + formatByteSize(total);
}
