/*
 * Tests the eviction of a report set folder (evictSetFolder) and the recovery of evictions cut
 * short (finishInterruptedEvictions) inside a fresh temporary report folder. Each test seeds the
 * folder by hand, either with a visible set folder or with the hidden folder an interrupted
 * eviction leaves. That hidden folder may hold a list of NUL-terminated file names. The fixture
 * opens the report folder as a directory descriptor for each call, and tree() then lists what is
 * left, two levels deep and sorted, so one vector comparison checks the whole outcome.
 */
#include "reports/SetEviction.h"
#include "base/FileOps.h"
#include "support/TempDir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vendaro {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// kHidden is the name the cases give an eviction in progress: a dot, the set folder's name, then
// ".evicted". kList is the name of the list file inside that hidden folder.
const std::string kSetName = "2026-03-01_0215";
const std::string kHidden = "." + kSetName + ".evicted";
const std::string kList = ".vendaro-evicted-files";
const std::vector<std::string> kFiles = {"a.csv", "b.csv", "c.csv"};

// Ends every name with a NUL byte. For example, {"a.csv", "b.csv"} gives "a.csv\0b.csv\0", which
// is 12 bytes. A torn list is modelled by appending a name without its NUL.
std::string listOf(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names)
        list += name + '\0';
    return list;
}

class SetEvictionTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // The report folder sits one level below the temporary directory, so files can be placed
    // beside it (victim.csv) that no eviction may reach.
    fs::path folder = dir / "Berichte";

    void SetUp() override { fs::create_directories(folder); }

    // What the report folder shows: every entry, and inside each folder its entries ("name/entry").
    std::vector<std::string> tree() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            names.push_back(name);
            // Links to folders are listed by name only and not descended, so nothing reached
            // through a link counts as part of the report folder.
            if (entry.is_directory() && !entry.is_symlink())
                for (const auto& inner : fs::directory_iterator(entry.path()))
                    names.push_back(name + "/" + inner.path().filename().string());
        }
        // Sorted so that the comparisons do not depend on the order the directory iteration
        // returns.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The ASSERT only leaves this helper, so the caller goes on and compares trees after a failed
    // open.
    void finish() const {
        const UniqueFd opened = openDirectory(folder);
        ASSERT_TRUE(opened.valid());
        finishInterruptedEvictions(opened.get());
    }

    EvictionResult evict(const std::string& name, const std::vector<std::string>& files) const {
        const UniqueFd opened = openDirectory(folder);
        return evictSetFolder(opened.get(), name, files);
    }
};

// A folder holding only the listed files and .DS_Store disappears entirely. A file of the user's
// keeps the folder under the set's name, with only that file left in it.
TEST_F(SetEvictionTest, SetGoesWithItsFolderAndFilesOfTheUserStayUnderItsName) {
    for (const std::string& name : kFiles)
        writeFile(folder / kSetName / name, name);
    writeFile(folder / kSetName / ".DS_Store", "finder");
    EXPECT_EQ(evict(kSetName, kFiles), EvictionResult::done);
    EXPECT_TRUE(tree().empty());

    for (const std::string& name : kFiles)
        writeFile(folder / kSetName / name, name);
    writeFile(folder / kSetName / "notizen.txt", "mine");
    EXPECT_EQ(evict(kSetName, kFiles), EvictionResult::done);
    EXPECT_EQ(tree(), (std::vector<std::string>{kSetName, kSetName + "/notizen.txt"}));
}

// Each state a kill can leave, as the next run finds it, and what that run makes of it. A kill
// before the rename leaves the whole set in view (no case here: nothing to finish).
TEST_F(SetEvictionTest, NextRunFinishesWhatAKillLeft) {
    struct Case {
        const char* what;
        // Entries written beside the list, which model how far the deletion had got.
        std::vector<std::string> present; // files in the hidden folder, beside the list
        bool withList;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"renamed, no list yet: back whole",
         {"a.csv", "b.csv", "c.csv"},
         false,
         {kSetName, kSetName + "/a.csv", kSetName + "/b.csv", kSetName + "/c.csv"}},
        {"the list's draft only: back whole, the draft gone",
         {"a.csv", "b.csv", "c.csv", "." + kList + ".Xy12Zq"},
         false,
         {kSetName, kSetName + "/a.csv", kSetName + "/b.csv", kSetName + "/c.csv"}},
        {"in the middle of the deletion", {"b.csv", "c.csv", ".DS_Store"}, true, {}},
        {"files gone, list still there", {}, true, {}},
        {"list gone, the empty folder left", {}, false, {}},
        {"a file of the user's", {"c.csv", "notizen.txt"}, true, {kSetName, kSetName + "/notizen.txt"}},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty report folder, so the leftovers of one case cannot change
        // the next.
        fs::remove_all(folder);
        fs::create_directories(folder / kHidden);
        for (const std::string& name : c.present)
            writeFile(folder / kHidden / name, name);
        // The list always names all three files, even where fewer are present, as it would after
        // some deletions.
        if (c.withList)
            writeFile(folder / kHidden / kList, listOf(kFiles));
        finish();
        // Streaming c.what names the failing case in the output.
        EXPECT_EQ(tree(), c.expected) << c.what;
    }
}

TEST_F(SetEvictionTest, OnlyPlainListedFilesInTheHiddenFolderAreDeleted) {
    writeFile(dir / "victim.csv", "must stay");
    writeFile(folder / "neighbour.csv", "must stay");
    writeFile(folder / kHidden / "sub" / "x.csv", "must stay");
    writeFile(folder / kHidden / ".hidden", "must stay");
    writeFile(folder / kHidden / "a.csv", "deleted");
    fs::create_symlink(dir / "victim.csv", folder / kHidden / "b.csv");
    // The names try parent traversal, a nested path, a folder, a hidden entry, "..", a link
    // (b.csv) and a torn last name. Of these, only a.csv is expected to be deleted.
    writeFile(folder / kHidden / kList, listOf({"../victim.csv", "../../victim.csv", "../neighbour.csv", "sub/x.csv",
                                                "sub", ".hidden", "..", "a.csv", "b.csv"}) +
                                            "c.csv"); // torn: no NUL after the last name
    writeFile(folder / kHidden / "c.csv", "must stay: the torn name is left out");
    finish();
    EXPECT_EQ(readFile(dir / "victim.csv"), "must stay");
    // The link under a listed name is no file of the set's: it stays, and so does its target.
    EXPECT_EQ(tree(), (std::vector<std::string>{kSetName, kSetName + "/.hidden", kSetName + "/b.csv",
                                                kSetName + "/c.csv", kSetName + "/sub", "neighbour.csv"}));
    EXPECT_EQ(readFile(folder / kSetName / "sub" / "x.csv"), "must stay");
}

// Every entry here fails some condition for recovery: a link under the hidden name, a ".download"
// folder, a plain hidden folder, an empty set name, and a name that is no set folder's. The tree
// must be unchanged.
TEST_F(SetEvictionTest, OtherHiddenEntriesAndLinksAreLeftAlone) {
    writeFile(dir / "elsewhere" / "a.csv", "must stay");
    writeFile(dir / "elsewhere" / kList, listOf({"a.csv"}));
    fs::create_directory_symlink(dir / "elsewhere", folder / kHidden);
    writeFile(folder / ".2026-03-02_0215.download" / "a.csv", "staging");
    writeFile(folder / ".notes" / "a.csv", "the user's");
    writeFile(folder / "..evicted" / "a.csv", "no set name in it");
    writeFile(folder / ".Fotos.evicted" / "a.csv", "no set folder's name in it");
    writeFile(folder / ".Fotos.evicted" / kList, listOf({"a.csv"}));
    const auto before = tree();
    finish();
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(readFile(dir / "elsewhere" / "a.csv"), "must stay");
}

// The list's files are gone and a new set now holds the visible name, so the hidden folder cannot
// be renamed back. It keeps the user's file under its hidden name.
TEST_F(SetEvictionTest, FolderWhoseNameWasTakenMeanwhileStaysHiddenWithTheUsersFiles) {
    writeFile(folder / kHidden / "notizen.txt", "mine");
    writeFile(folder / kHidden / kList, listOf(kFiles));
    writeFile(folder / kSetName / "neu.csv", "a set installed under that name");
    finish();
    EXPECT_EQ(tree(), (std::vector<std::string>{kHidden, kHidden + "/notizen.txt", kSetName, kSetName + "/neu.csv"}));
}

// The evict call first finishes the earlier leftover, which disappears from the tree. It then
// reports foreign for a set name that is a link, leaving the link's target untouched. A name with
// nothing at it counts as done.
TEST_F(SetEvictionTest, EvictionFinishesEarlierLeftoversAndNeverDeletesThroughALink) {
    writeFile(folder / ".2026-02-01_0800.evicted" / "a.csv", "left by a kill");
    writeFile(folder / ".2026-02-01_0800.evicted" / kList, listOf({"a.csv"}));
    writeFile(dir / "elsewhere" / "a.csv", "must stay");
    fs::create_directory_symlink(dir / "elsewhere", folder / kSetName);
    EXPECT_EQ(evict(kSetName, {"a.csv"}), EvictionResult::foreign);
    EXPECT_EQ(readFile(dir / "elsewhere" / "a.csv"), "must stay");
    EXPECT_EQ(tree(), std::vector<std::string>{kSetName});
    EXPECT_EQ(evict("2026-01-01_0000", {"a.csv"}), EvictionResult::done) << "nothing at the name";
}

} // namespace
} // namespace vendaro
