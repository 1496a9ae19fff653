#include "base/FileOps.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vendaro {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(FileOpsTest, WriteAtomicallyReplacesTheFileAndLeavesNothingElse) {
    TempDir dir;
    const auto path = dir / "settings.json";
    writeFile(path, "old contents that are longer than the new ones");
    ASSERT_FALSE(writeFileAtomically(path, "{}\n"));
    EXPECT_EQ(readFile(path), "{}\n");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1) << "no temporary file is left behind";
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the user's own settings are readable by the user only";
}

TEST(FileOpsTest, WriteIntoAMissingFolderFailsAndCreatesNothing) {
    TempDir dir;
    const auto error = writeFileAtomically(dir / "missing" / "settings.json", "{}");
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FileOpsTest, RemoveQuietlyTakesWholeTreesAndIgnoresMissingOnes) {
    TempDir dir;
    writeFile(dir / "set" / "a" / "b.csv", "x");
    removeQuietly(dir / "set");
    EXPECT_FALSE(std::filesystem::exists(dir / "set"));
    removeQuietly(dir / "set"); // already gone: nothing to report
}

} // namespace
} // namespace vendaro
