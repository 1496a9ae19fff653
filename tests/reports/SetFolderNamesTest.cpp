/*
 * Tests how set identifiers turn into folder names. An identifier such as "20260301-021559" yields
 * a short base name without the seconds, then a list of 100 candidate names, then a fallback name
 * built from a UUID once every candidate is taken. The last test feeds malformed identifiers and
 * only checks that sizes stay bounded, so that sanitizers can catch an out-of-range read.
 */
#include "reports/SetFolderNames.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace vendaro {
namespace {

// Digits are regrouped by position only. "20260301-021559" gives "2026-03-01_0215", and the
// all-nines input shows that no date check takes place.
TEST(SetFolderNames, BaseNameDropsTheSeconds) {
    EXPECT_EQ(folderBaseName("20260301-021559"), "2026-03-01_0215");
    EXPECT_EQ(folderBaseName("99999999-999999"), "9999-99-99_9999");
}

// 100 candidates come from the base name, the full name with seconds, and that full name with
// suffixes " 2" through " 99" (1 + 1 + 98). Suffixes " 0", " 1" and " 100" never occur.
TEST(SetFolderNames, HundredCandidatesInOrderWithoutSuffixOne) {
    const auto names = folderNameCandidates("20260301-021559");
    ASSERT_EQ(names.size(), 100u);
    EXPECT_EQ(names[0], "2026-03-01_0215");
    EXPECT_EQ(names[1], "2026-03-01_021559");
    EXPECT_EQ(names[2], "2026-03-01_021559 2");
    EXPECT_EQ(names[10], "2026-03-01_021559 10");
    EXPECT_EQ(names[99], "2026-03-01_021559 99");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 100u) << "no duplicates";
    for (const std::string& name : names)
        EXPECT_FALSE(name.ends_with(" 1") || name.ends_with(" 0") || name.ends_with(" 100")) << name;
}

// The full name, a space, then the first 8 characters of the UUID. "2026-03-01_021559 " is 18
// characters, so a generated name is 26.
TEST(SetFolderNames, FallbackTakesTheFirstEightCharactersOfTheUuid) {
    EXPECT_EQ(fallbackFolderName("20260301-021559", "0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D"),
              "2026-03-01_021559 0A1B2C3D");
    const std::string generated = fallbackFolderName("20260301-021559", randomUuidText());
    EXPECT_EQ(generated.size(), std::string("2026-03-01_021559 ").size() + 8);
}

// Each of 64 UUIDs has 36 characters, with hyphens at 8, 13, 18 and 23 and upper-case hex
// elsewhere. The version digit at 14 is '4' and the variant at 19 is one of 8, 9, A and B. The set
// size checks that all 64 are distinct.
TEST(SetFolderNames, RandomUuidIsCanonicalUpperCaseVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = randomUuidText();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t k = 0; k < uuid.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(uuid[k], '-') << uuid;
            else
                EXPECT_TRUE((uuid[k] >= '0' && uuid[k] <= '9') || (uuid[k] >= 'A' && uuid[k] <= 'F')) << uuid;
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(SetFolderNames, NamesThatSkippedValidationNeverReadPastTheirEnd) {
    // Outside the contract; under the sanitizers this catches an out-of-range read.
    for (const char* set : {"", "2026", "20260301-0215", "20260301-02155"}) {
        // 15 is the length of a well-formed base name such as "2026-03-01_0215".
        EXPECT_LE(folderBaseName(set).size(), 15u) << set;
        EXPECT_EQ(folderNameCandidates(set).size(), 100u) << set;
        EXPECT_FALSE(fallbackFolderName(set, "").empty()) << set;
    }
}

} // namespace
} // namespace vendaro
