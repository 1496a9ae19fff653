#include "base/ByteCount.h"

#include <gtest/gtest.h>

namespace vendaro {
namespace {

TEST(ByteCountTest, WordsSizesAsAGermanFileManager) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 Byte"},
        {1, "1 Byte"},
        {512, "512 Byte"},
        {999, "999 Byte"},
        {1000, "1 KB"},
        {1500, "1,5 KB"},
        {12'000, "12 KB"},
        {99'949, "99,9 KB"},
        {99'950, "100 KB"}, // one decimal only below 100
        {999'499, "999 KB"},
        {999'500, "1 MB"}, // never "1000 KB"
        {1'260'000, "1,3 MB"},
        {512'000'000, "512 MB"},
        {2'147'483'648, "2,1 GB"},
        {999'999'999'999, "1 TB"},
        {5'000'000'000'000'000, "5000 TB"}, // no unit above TB
        {INT64_MAX, "9223372 TB"},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(formatByteCount(bytes), expected) << bytes;
}

} // namespace
} // namespace vendaro
