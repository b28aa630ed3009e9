// Sizes as people read them: 1000-based units, one decimal from KB on, the
// unit moving up where the shown figure would reach 1000.
#include "ui/ByteSize.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ByteSize, ShowsSizesInThousandBasedUnits) {
    const struct {
        std::int64_t bytes;
        const char* shown;
    } cases[] = {
        {0, "0 bytes"},      {1, "1 byte"},         {2, "2 bytes"},         {999, "999 bytes"},
        {1000, "1.0 KB"},    {1049, "1.0 KB"},      {1050, "1.1 KB"},       {999949, "999.9 KB"},
        {999950, "1.0 MB"},  {1000000, "1.0 MB"},   {1048576, "1.0 MB"},    {1500000, "1.5 MB"},
        {1572864, "1.6 MB"}, {999999999, "1.0 GB"}, {5000000000, "5.0 GB"}, {1234567890123, "1.2 TB"},
        {-1, "0 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatByteSize(c.bytes), c.shown) << c.bytes;
    }
    EXPECT_EQ(formatByteProgress(0, 1500000), "0 bytes / 1.5 MB");
}

}  // namespace
