#include "reports/OwnReportSets.h"
#include "support/TempDir.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

namespace vendaro {
namespace {

using test::sha256Of;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;

// Only the names the program gives set folders stand for a set; anything else is the user's.
TEST(OwnReportSetsTest, FolderNamesTheProgramGivesAndNoOthers) {
    const struct {
        const char* name;
        std::optional<std::string> set;
    } cases[] = {
        {"2026-12-06_2215", "20261206-2215"}, // the base name has no seconds
        {"2026-12-06_221507", "20261206-221507"},    {"2026-12-06_221507 2", "20261206-221507"},
        {"2026-12-06_221507 99", "20261206-221507"}, {"2026-12-06_221507 0A1B2C3D", "20261206-221507"},
        {"2026-12-06_221507 1", std::nullopt},       {"2026-12-06_221507 02", std::nullopt},
        {"2026-12-06_221507 100", std::nullopt},     {"2026-12-06_221507 0a1b2c3d", std::nullopt},
        {"2026-12-06_221507 Kopie", std::nullopt},   {"2026-12-06_22150", std::nullopt},
        {"2026-12-06_2215 2", std::nullopt},         {"2026-12-06 2215", std::nullopt},
        {".2026-12-06_2215.download", std::nullopt}, {"Archiv", std::nullopt},
    };
    for (const auto& [name, set] : cases)
        EXPECT_EQ(setOfFolderName(name), set) << name;
}

// A complete copy in one of the set's folders is found unless another set's record claims that
// folder; a record rebuilt from the base name alone (no seconds) may be this set's.
TEST(OwnReportSetsTest, AFolderClaimedByAnotherSetsRecordIsNotFound) {
    TempDir dir;
    const std::string contents = "Reihe;Platz\n1;1\n";
    const ReportManifest manifest{
        "20261206-221507",
        "",
        {{"a.csv", std::nullopt, static_cast<std::int64_t>(contents.size()), sha256Of(contents)}}};
    const fs::path folder = dir / "2026-12-06_2215";
    writeFile(folder / "a.csv", contents);

    const struct {
        const char* what;
        std::vector<ReportSetRecord> records;
        bool found;
    } cases[] = {
        {"no record", {}, true},
        {"another set's record", {{"20261206-221500", folder.string(), {"a.csv"}}}, false},
        {"a record of the minute only", {{"20261206-2215", folder.string(), {"a.csv"}}}, true},
        {"a record elsewhere", {{"20261206-221500", (dir / "x" / "2026-12-06_2215").string(), {"a.csv"}}}, true},
    };
    for (const auto& [what, records, found] : cases)
        EXPECT_EQ(findUnrecordedSet(manifest, dir.path(), records), found ? std::optional(folder) : std::nullopt)
            << what;

    ReportManifest changed = manifest;
    changed.files[0].sha256 = sha256Of("anders");
    EXPECT_EQ(findUnrecordedSet(changed, dir.path(), {}), std::nullopt) << "a copy that differs is no copy";

    const auto own = findOwnSets(dir.path(), {});
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0], (ReportSetRecord{"20261206-2215", folder.string(), {"a.csv"}}));
    EXPECT_TRUE(findOwnSets(dir.path(), cases[1].records).empty()) << "a recorded folder is not taken twice";
}

} // namespace
} // namespace vendaro
