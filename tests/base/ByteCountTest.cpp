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
        {5'000'000'000'000'000, "5 PB"},
        {INT64_MAX, "9,2 EB"},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(formatByteCount(bytes), expected) << bytes;
}

// Where one unit ends and the next begins: rounding that reaches 1000 carries into the next
// unit, in every unit alike (also where a double would no longer hold the quotient exactly).
TEST(ByteCountTest, RoundingCarriesIntoTheNextUnitAtEveryBoundary) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {999'499'999, "999 MB"},
        {999'500'000, "1 GB"},
        {999'499'999'999, "999 GB"},
        {999'500'000'000, "1 TB"},
        {999'499'999'999'999, "999 TB"},
        {999'500'000'000'000, "1 PB"},
        {1'000'000'000'000'000, "1 PB"},
        {999'499'999'999'999'999, "999 PB"},
        {999'500'000'000'000'000, "1 EB"},
        {1'000'000'000'000'000'000, "1 EB"},
        // The step from one decimal to none, halves rounded up in each unit.
        {99'949'999'999'999, "99,9 TB"},
        {99'950'000'000'000, "100 TB"},
        {99'949'999'999'999'999, "99,9 PB"},
        {99'950'000'000'000'000, "100 PB"},
        {1'049'999'999'999'999, "1 PB"},
        {1'050'000'000'000'000, "1,1 PB"},
        {100'499'999'999, "100 GB"},
        {100'500'000'000, "101 GB"},
        {1'999'999, "2 MB"},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(formatByteCount(bytes), expected) << bytes;
}

} // namespace
} // namespace vendaro
