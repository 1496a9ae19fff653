/*
 * Tests the file helpers that the settings and lock code build on. writeFileAtomically replaces a
 * file in one step and leaves it owner-only. createPrivateDirectories and openPrivateFile create
 * with owner-only modes and refuse to go through symbolic links. removeTreeAt and entryNamesAt
 * work on an open directory descriptor and treat links as plain entries. checkFreeSpace adds a
 * margin to the request. The error-returning helpers return an error value that is false on
 * success.
 */
#include "base/FileOps.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace vendaro {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Starts from longer old contents, so an in-place write that did not truncate would leave a tail.
// The directory count then shows that the temporary copy was renamed over the target rather than
// left beside it.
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

// A failed write must not leave a temporary file or a created folder behind.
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
    // A second call on a path that is already gone must not throw or abort.
    removeQuietly(dir / "set"); // already gone: nothing to report
}

namespace fs = std::filesystem;

// lstat reports a link's own mode instead of its target's; 07777 keeps the setuid, setgid and
// sticky bits so a stray bit fails the comparison; 0 means the path could not be read.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The common umask alone would make 0755 folders and 0644 files.
class PrivateFileOpsTest : public ::testing::Test {
protected:
    // Pinning the umask to 022 means any 0700 or 0600 result comes from the code under test and
    // not from a stricter umask in the test runner; the umask is process-wide, so the destructor
    // puts the old one back.
    PrivateFileOpsTest() : previousMask_(::umask(022)) {}
    ~PrivateFileOpsTest() override { ::umask(previousMask_); }

    TempDir dir;

private:
    mode_t previousMask_;
};

TEST_F(PrivateFileOpsTest, CreatedFoldersArePrivateAndExistingOnesKeepTheirMode) {
    fs::create_directories(dir / "geteilt");
    fs::permissions(dir / "geteilt", fs::perms(0755));

    // The trailing slash gives the path an empty last component, which must not make the call fail
    // or create anything extra.
    ASSERT_FALSE(createPrivateDirectories(dir / "geteilt" / "a" / "b" / "c/"));
    EXPECT_EQ(modeOf(dir / "geteilt"), 0755u) << "the user's own folder";
    for (const char* created : {"geteilt/a", "geteilt/a/b", "geteilt/a/b/c"})
        EXPECT_EQ(modeOf(dir / created), 0700u) << created;
    EXPECT_FALSE(createPrivateDirectories(dir / "geteilt" / "a" / "b" / "c")) << "already there";

    writeFile(dir / "file", "x");
    // A regular file in the middle of the path stops the walk with ENOTDIR.
    EXPECT_EQ(createPrivateDirectories(dir / "file" / "sub"), std::errc::not_a_directory);
    // A dangling link in the way is not created through.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // The call returns an error, and the check below shows that the link's target was not created.
    EXPECT_TRUE(createPrivateDirectories(dir / "dangling" / "sub"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(PrivateFileOpsTest, PrivateFilesAreCreatedOrTightenedToOwnerOnlyAndNeverOpenedThroughALink) {
    {
        // The inner scope closes the descriptor before the mode is read.
        const UniqueFd fresh = openPrivateFile(dir / "neu.lock", O_RDWR);
        ASSERT_TRUE(fresh.valid());
    }
    EXPECT_EQ(modeOf(dir / "neu.lock"), 0600u);

    writeFile(dir / "alt.lock", "");
    fs::permissions(dir / "alt.lock", fs::perms(0644));
    // Opening an existing 0644 file tightens it to 0600.
    EXPECT_TRUE(openPrivateFile(dir / "alt.lock", O_RDONLY).valid());
    EXPECT_EQ(modeOf(dir / "alt.lock"), 0600u);

    writeFile(dir / "target", "someone else's");
    fs::permissions(dir / "target", fs::perms(0644));
    fs::create_symlink(dir / "target", dir / "link.lock");
    errno = 0;
    // errno is cleared first so that ELOOP can only come from this open, which refuses a link as
    // the last component; the target's mode stays 0644.
    EXPECT_FALSE(openPrivateFile(dir / "link.lock", O_RDWR).valid());
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(modeOf(dir / "target"), 0644u);
    fs::create_symlink(dir / "missing", dir / "dangling.lock");
    EXPECT_FALSE(openPrivateFile(dir / "dangling.lock", O_RDWR).valid());
    EXPECT_FALSE(fs::exists(dir / "missing")) << "nothing created at a link's target";
}

TEST_F(PrivateFileOpsTest, RemovingATreeTakesLinksAsLinks) {
    writeFile(dir / "outside" / "file.csv", "keep");
    writeFile(dir / "tree" / "a.csv", "x");
    writeFile(dir / "tree" / "sub" / "b.csv", "y");
    fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub" / "to-folder");
    fs::create_symlink(dir / "outside" / "file.csv", dir / "tree" / "to-file");
    // Both removals below resolve their names relative to this one open descriptor.
    const UniqueFd folder = openDirectory(dir.path());

    removeTreeAt(folder.get(), "tree");

    // symlink_status is used so that a leftover link, even a dangling one, still counts as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_EQ(readFile(dir / "outside" / "file.csv"), "keep");

    fs::create_directory_symlink(dir / "outside", dir / "link");
    // A link to a folder is removed as a link; the folder it points to keeps its file.
    removeTreeAt(folder.get(), "link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_EQ(readFile(dir / "outside" / "file.csv"), "keep");
}

// The descriptor stays the caller's, and a second listing through it sees every name again
// (the duplicate the listing reads shares its offset with the first one's).
TEST_F(PrivateFileOpsTest, ListingNamesEveryEntryOnceAndCanBeRepeated) {
    writeFile(dir / "a.csv", "x");
    writeFile(dir / "sub" / "b.csv", "y");
    fs::create_symlink(dir / "missing", dir / "link");
    const UniqueFd folder = openDirectory(dir.path());
    const std::vector<std::string> expected{"a.csv", "link", "sub"};
    // The second pass would come back empty if the listing had read the caller's descriptor to its
    // end without rewinding.
    for (int listing = 0; listing < 2; ++listing) {
        std::vector<std::string> names = entryNamesAt(folder.get());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected) << "listing " << listing;
    }
    // An invalid descriptor gives an empty list instead of an error.
    EXPECT_TRUE(entryNamesAt(-1).empty());
}

// A descriptor that is no folder cannot be listed; the duplicate made for the listing must not
// stay open (a long-running agent would run out of descriptors).
TEST_F(PrivateFileOpsTest, AFailedListingLeavesNoDescriptorOpen) {
    writeFile(dir / "a.csv", "x");
    const UniqueFd file(::open((dir / "a.csv").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    const auto openDescriptors = [] {
        // Counts the entries in /proc/self/fd. The iterator holds one descriptor of its own during
        // each count, so both counts include it equally.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = openDescriptors();
    // A descriptor kept by any of the ten attempts shows up as a difference between the two
    // counts.
    for (int attempt = 0; attempt < 10; ++attempt)
        EXPECT_TRUE(entryNamesAt(file.get()).empty());
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(PrivateFileOpsTest, OnlyRegularFilesAreRemovedAsFiles) {
    writeFile(dir / "target", "someone else's");
    writeFile(dir / "file", "ours");
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_directories(dir / "folder");
    const struct {
        const char* name;
        bool removed;
    } cases[] = {{"file", true}, {"link", false}, {"folder", false}, {"missing", false}};
    for (const auto& entry : cases) {
        // Only a regular file is deleted; a link, a folder or a missing name gives false and stays
        // as it was.
        EXPECT_EQ(removeRegularFile(dir / entry.name), entry.removed) << entry.name;
        if (!entry.removed && std::string(entry.name) != "missing") {
            EXPECT_TRUE(fs::exists(fs::symlink_status(dir / entry.name))) << entry.name;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "file"));
    EXPECT_EQ(readFile(dir / "target"), "someone else's");
}

// required is the request plus kFreeSpaceMargin, capped at the int64 maximum, so max - 1 plus the
// margin saturates instead of wrapping to a negative value.
TEST(FileOpsTest, FreeSpaceCheckAddsTheMarginAndNeverOverflows) {
    TempDir dir;
    const SpaceCheck small = checkFreeSpace(dir.path(), 1000);
    EXPECT_TRUE(small.enough);
    EXPECT_EQ(small.required, 1000 + kFreeSpaceMargin);
    EXPECT_GT(small.available, small.required);

    const SpaceCheck huge = checkFreeSpace(dir.path(), std::numeric_limits<std::int64_t>::max() - 1);
    EXPECT_FALSE(huge.enough);
    EXPECT_EQ(huge.required, std::numeric_limits<std::int64_t>::max());

    // When the file system cannot be asked, enough stays true and available is 0.
    const SpaceCheck unknown = checkFreeSpace(dir / "missing", 1000);
    EXPECT_TRUE(unknown.enough) << "a question statvfs cannot answer does not stop the run";
    EXPECT_EQ(unknown.available, 0);
}

} // namespace
} // namespace vendaro
