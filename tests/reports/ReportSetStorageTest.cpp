/*
 * Checks the on-disk steps of installing a report set. findInstalledSet finds the newest record of
 * a set in the current folder; isSetComplete compares files on disk with the manifest's sizes and
 * digests; chooseSetDirectory picks a free name. prepareStaging, stagingDirectory and
 * discardStaging manage a hidden download directory; installSet moves the checked files from
 * staging into the set directory; rememberSet appends a record and retires the oldest beyond
 * thirty. Paths are compared after normalizing their spelling and Unicode composition, and names
 * that could leave their directory or contain a NUL are refused. The install fixture runs the
 * steps in order: prepare staging, open it, write files, install.
 */
#include "reports/ReportSetStorage.h"
#include "base/FileOps.h"
#include "files/FileChecks.h"
#include "reports/SetFolderNames.h"
#include "settings/JsonSettingsFile.h"
#include "settings/Settings.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vendaro {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

const std::string kSet = "20260301-021500";
// The two folder names below are canonically equal under Unicode normalization but differ in
// bytes; tests use them to show that paths are compared in canonical form.
const std::string kNfcFolder = "Berichte-Br\xc3\xbc"
                               "cke"; // ü precomposed
const std::string kNfdFolder = "Berichte-Bru\xcc\x88"
                               "cke"; // u + combining diaeresis

class ReportSetStorageTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path folder = dir / "Berichte";
    JsonSettingsFile store{dir / "settings.json"};
    Settings settings{store, dir / "Downloads"};

    // Writes the file and describes it as the manifest would.
    static ReportManifest::File put(const fs::path& path, const std::string& contents) {
        // The size comes from the contents and the digest from the file as written; the manifest's
        // second field is left empty.
        writeFile(path, contents);
        return {path.filename().string(), std::nullopt, static_cast<std::int64_t>(contents.size()),
                sha256Hex(path).value()};
    }

    static ReportSetRecord record(const std::string& set, const fs::path& path, std::vector<std::string> files = {}) {
        return {set, path.string(), std::move(files)};
    }

    // A set directory with its files on disk and its record.
    static ReportSetRecord installed(const fs::path& path, std::vector<std::string> files) {
        // Each file's content is its own name; the directory is created afterwards so that an
        // empty file list still leaves a directory.
        for (const std::string& name : files)
            writeFile(path / name, name);
        fs::create_directories(path);
        return record(kSet, path, std::move(files));
    }

    static std::vector<std::string> entries(const fs::path& path) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path))
            names.push_back(entry.path().filename().string());
        // Sorted so that comparisons do not depend on directory iteration order.
        std::sort(names.begin(), names.end());
        return names;
    }
};

bool failsWithFolder(const Status& status, const fs::path& path) {
    // True only for an AppError::folder failure that carries exactly this path string.
    return !status.ok() && std::holds_alternative<AppError>(status.error()) &&
           std::get<AppError>(status.error()) == AppError::folder(path.string());
}

std::int64_t posixCode(const ReportOutcome& outcome) {
    // -1 marks an outcome that did not fail or whose error is not a SystemError; otherwise the
    // POSIX code is returned.
    if (outcome.kind() != ReportOutcome::Kind::failed || !std::holds_alternative<SystemError>(outcome.error()))
        return -1;
    return std::get<SystemError>(outcome.error()).code;
}

// --- findInstalledSet

TEST_F(ReportSetStorageTest, FindsTheNewestRecordOfTheSetInThisFolderOnly) {
    // Two records of kSet in the folder: the later one in the list wins, which is the newest, not
    // the one with the shorter name.
    const std::vector<ReportSetRecord> records = {
        record(kSet, folder / "2026-03-01_0215"),
        record(kSet, folder / "2026-03-01_021500"),
        record(kSet, dir / "Alt" / "2026-03-01_0215 2"), // the report folder before the user changed it
        record("20260302-021500", folder / "2026-03-02_0215"),
    };
    EXPECT_EQ(findInstalledSet(records, kSet, folder), folder / "2026-03-01_021500");
    EXPECT_EQ(findInstalledSet(records, kSet, dir / "Alt"), dir / "Alt" / "2026-03-01_0215 2");
    // A set recorded only in other folders counts as not installed, so a changed folder downloads
    // it again.
    EXPECT_EQ(findInstalledSet(records, kSet, dir / "Neu"), std::nullopt) << "downloaded again in a new folder";
    EXPECT_EQ(findInstalledSet(records, "20260303-021500", folder), std::nullopt);
    EXPECT_EQ(findInstalledSet({}, kSet, folder), std::nullopt);
}

TEST_F(ReportSetStorageTest, ReportFolderMatchesHoweverItIsWritten) {
    const std::vector<ReportSetRecord> records = {record(kSet, folder / "2026-03-01_0215")};
    // A trailing slash, a doubled slash, a trailing dot, a detour through x/.. and an extra
    // leading slash all normalize to the same folder.
    for (const std::string& spelling : {folder.string() + "/", folder.string() + "//", folder.string() + "/.",
                                        (dir / "x" / ".." / "Berichte").string(), "/" + folder.string()})
        EXPECT_EQ(findInstalledSet(records, kSet, spelling), folder / "2026-03-01_0215") << spelling;

    const std::vector<ReportSetRecord> decomposed = {record(kSet, dir / kNfdFolder / "2026-03-01_0215")};
    EXPECT_EQ(findInstalledSet(decomposed, kSet, dir / kNfcFolder), dir / kNfdFolder / "2026-03-01_0215")
        << "canonically equal folder names match; the path comes back as stored";
}

TEST_F(ReportSetStorageTest, RecordsThatDoNotNameADirectoryInsideTheFolderAreNoMatch) {
    // The folder itself, its parent, the root, an empty path and a path containing a NUL name no
    // set directory inside the folder.
    for (const std::string& path :
         {folder.string(), folder.string() + "/..", folder.string() + "/x/..", folder.string() + "/.", std::string("/"),
          std::string(), folder.string() + "/2026-03-01_0215" + std::string(1, '\0') + "/../../../etc/../Berichte/x"}) {
        EXPECT_EQ(findInstalledSet({{kSet, path, {}}}, kSet, folder), std::nullopt) << path;
    }
}

TEST_F(ReportSetStorageTest, DirectoryIsReturnedEvenWhenItNoLongerExists) {
    EXPECT_EQ(findInstalledSet({record(kSet, folder / "gone")}, kSet, folder), folder / "gone");
}

// --- isSetComplete

TEST_F(ReportSetStorageTest, SetIsCompleteOnlyWithEveryFileIntact) {
    const fs::path set = folder / "2026-03-01_0215";
    const std::vector<ReportManifest::File> files = {put(set / "a.csv", "eins;zwei\n"), put(set / "b.csv", "drei\n")};
    // Files not named in the manifest do not affect completeness.
    writeFile(set / "notes.txt", "the user's own");
    EXPECT_TRUE(isSetComplete(files, set));
    // An empty manifest is complete even when the directory is missing.
    EXPECT_TRUE(isSetComplete({}, set));
    EXPECT_TRUE(isSetComplete({}, dir / "missing"));

    auto upper = files;
    for (char& c : upper[1].sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(isSetComplete(upper, set)) << "the announced digest may be upper case";

    auto wrongSize = files;
    wrongSize[1].size += 1;
    EXPECT_FALSE(isSetComplete(wrongSize, set));
    auto wrongDigest = files;
    // Changing the first hex character gives a digest that no longer matches.
    wrongDigest[0].sha256[0] = wrongDigest[0].sha256[0] == '0' ? '1' : '0';
    EXPECT_FALSE(isSetComplete(wrongDigest, set));

    // Same size, other bytes: only the digest comparison catches this.
    writeFile(set / "b.csv", "DREI\n"); // same size, other content
    EXPECT_FALSE(isSetComplete(files, set));
    fs::remove(set / "b.csv");
    // A directory under the file's name counts as a missing file.
    fs::create_directory(set / "b.csv");
    EXPECT_FALSE(isSetComplete(files, set)) << "a directory under the name is not the file";
}

TEST_F(ReportSetStorageTest, NamesLeadingOutOfTheDirectoryMakeTheSetIncomplete) {
    const fs::path set = folder / "2026-03-01_0215";
    // The file outside the set matches the manifest's size and digest, so only the name decides;
    // every spelling that reaches it, including one that would be cut at a NUL, must fail.
    const ReportManifest::File outside = put(folder / "a.csv", "outside");
    fs::create_directories(set / "sub");
    for (const std::string& name :
         {std::string("../a.csv"), std::string("sub/../../a.csv"), std::string("a.csv\0x", 7)}) {
        ReportManifest::File file = outside;
        file.name = name;
        EXPECT_FALSE(isSetComplete({file}, set)) << name;
    }
}

// --- chooseSetDirectory

TEST_F(ReportSetStorageTest, TwoSetsOfOneMinuteGetTheBaseNameAndTheNameWithSeconds) {
    // With no records and nothing on disk, the base name without seconds is chosen.
    const fs::path first = chooseSetDirectory("20260301-021500", folder, {});
    EXPECT_EQ(first, folder / "2026-03-01_0215");
    fs::create_directories(first);
    // The base name is taken, so the candidate with seconds is next.
    EXPECT_EQ(chooseSetDirectory("20260301-021559", folder, {record("20260301-021500", first)}),
              folder / "2026-03-01_021559");
}

TEST_F(ReportSetStorageTest, CandidateIsTakenByAnythingOnDiskOrAnyRecord) {
    // Candidates are tried in order: base, with seconds, then with seconds plus " 2", " 3" and so
    // on. A directory, a plain file and a dangling link all occupy a name.
    fs::create_directories(folder / "2026-03-01_0215");                  // left by a failed install
    writeFile(folder / "2026-03-01_021500", "a file of the user");       // a plain file
    fs::create_symlink(dir / "nowhere", folder / "2026-03-01_021500 2"); // dangling link
    // A deleted directory's record still reserves " 3", and a differently written path reserves "
    // 4". A record in another folder does not count, so " 5" is chosen.
    const std::vector<ReportSetRecord> records = {
        record("20260201-000000", folder / "2026-03-01_021500 3"),              // deleted from disk
        record("20260201-000000", folder.string() + "//./2026-03-01_021500 4"), // written differently
        record("20260201-000000", dir / "Alt" / "2026-03-01_021500 5"),         // another folder
    };
    EXPECT_EQ(chooseSetDirectory(kSet, folder, records), folder / "2026-03-01_021500 5");
}

TEST_F(ReportSetStorageTest, RecordInDecomposedSpellingReservesItsCandidate) {
    const fs::path nfc = dir / kNfcFolder;
    // The record's decomposed folder is equal to the composed one, so its base name is taken and
    // the name with seconds is chosen.
    EXPECT_EQ(chooseSetDirectory(kSet, nfc, {record(kSet, dir / kNfdFolder / "2026-03-01_0215")}),
              nfc / "2026-03-01_021500");
}

TEST_F(ReportSetStorageTest, WhenAllHundredAreTakenTheUuidFallbackIsUsed) {
    std::vector<ReportSetRecord> records;
    const auto names = folderNameCandidates(kSet);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Odd-numbered candidates are occupied on disk and even-numbered ones by records, showing
        // that both kinds count up to the last candidate.
        if (i % 2)
            fs::create_directories(folder / names[i]);
        else
            records.push_back(record(kSet, folder / names[i]));
    }
    const fs::path chosen = chooseSetDirectory(kSet, folder, records);
    EXPECT_EQ(chosen.parent_path(), folder);
    const std::string name = chosen.filename().string();
    // 26 characters: the 17-character name with seconds, a space and eight upper-case hex digits.
    ASSERT_EQ(name.size(), 26u) << name;
    EXPECT_EQ(name.substr(0, 18), "2026-03-01_021500 ");
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 18), std::string::npos) << name;
}

// --- staging

TEST_F(ReportSetStorageTest, StagingIsAHiddenSiblingInTheReportFolder) {
    // Staging is the set directory's name with a leading dot and a .download suffix, placed in the
    // report folder.
    EXPECT_EQ(stagingDirectory(folder / "2026-03-01_0215", folder), folder / ".2026-03-01_0215.download");
    // A trailing slash on the set path does not change the staging name.
    EXPECT_EQ(stagingDirectory(folder.string() + "/2026-03-01_0215 2/", folder),
              folder / ".2026-03-01_0215 2.download");
}

TEST_F(ReportSetStorageTest, PrepareStagingCreatesTheFolderAndClearsLeftovers) {
    const fs::path set = folder / "2026-03-01_0215";
    ASSERT_TRUE(prepareStaging(set, folder).ok()) << "creates the report folder on the way";
    const fs::path staging = stagingDirectory(set, folder);
    EXPECT_TRUE(fs::is_directory(staging));

    // Leftovers include a nested directory, so clearing must be recursive.
    writeFile(staging / "a.csv", "half a download");
    writeFile(staging / "deep" / "b.csv", "more");
    ASSERT_TRUE(prepareStaging(set, folder).ok());
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_TRUE(fs::is_empty(staging));

    fs::remove_all(staging);
    // A plain file at the staging name is replaced by a directory.
    writeFile(staging, "a file in the way");
    ASSERT_TRUE(prepareStaging(set, folder).ok());
    EXPECT_TRUE(fs::is_directory(staging));
}

// A download ended by a crash leaves its staging directory; when the server has moved on to
// another set, the next download clears it. Hidden things of the user stay.
TEST_F(ReportSetStorageTest, PrepareStagingClearsStagingLeftOfOtherSets) {
    // Staging directories of other sets in each name form: base, with seconds, numbered, and the
    // hex fallback. All of them are removed.
    for (const char* name : {".2026-02-28_2300.download", ".2026-02-28_230059.download",
                             ".2026-02-28_230059 7.download", ".2026-02-28_230059 0A1B2C3D.download"})
        writeFile(folder / name / "a.csv", "half a download");
    // A hidden name that is not a set name with a .download suffix, and a .download name with a
    // further extension, both stay; so does an installed set.
    writeFile(folder / ".meine-notizen.download" / "a.txt", "the user's");
    writeFile(folder / ".2026-02-28_2300.download.txt", "the user's");
    writeFile(folder / "2026-02-28_2300" / "a.csv", "an installed set");

    ASSERT_TRUE(prepareStaging(folder / "2026-03-01_0215", folder).ok());

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".2026-02-28_2300.download.txt", ".2026-03-01_0215.download",
                                               ".meine-notizen.download", "2026-02-28_2300"}));
}

TEST_F(ReportSetStorageTest, PrepareStagingFailsWithTheReportFolderPath) {
    // The report folder is a file, so staging cannot be created and the error names the folder.
    writeFile(folder, "not a folder");
    EXPECT_TRUE(failsWithFolder(prepareStaging(folder / "2026-03-01_0215", folder), folder));

    const fs::path other = dir / "Other";
    // A set path with a NUL is refused before anything is created, because system calls would see
    // only the part before the NUL.
    const fs::path withNul = std::string("2026-03-01_0215") + '\0' + "x";
    EXPECT_TRUE(failsWithFolder(prepareStaging(withNul, other), other));
    EXPECT_FALSE(fs::exists(other)) << "nothing created for a path the system calls would cut short";
}

TEST_F(ReportSetStorageTest, DiscardStagingRemovesOnlyStagingDirectories) {
    const fs::path staging = stagingDirectory(folder / "2026-03-01_0215", folder);
    writeFile(staging / "a.csv", "x");
    discardStaging(staging);
    EXPECT_FALSE(fs::exists(staging));
    discardStaging(staging); // nothing there: no error, nothing else happens

    writeFile(folder / "2026-03-01_0215" / "a.csv", "installed");
    writeFile(folder / ".download" / "a.csv", "x");
    // The set directory, the report folder, a bare .download and an empty path are not staging
    // names, so nothing is removed.
    for (const fs::path& path : {folder / "2026-03-01_0215", folder, folder / ".download", fs::path()})
        discardStaging(path);
    EXPECT_TRUE(fs::exists(folder / "2026-03-01_0215" / "a.csv"));
    EXPECT_TRUE(fs::exists(folder / ".download" / "a.csv"));
}

// --- installSet

class InstallSetTest : public ReportSetStorageTest {
protected:
    fs::path set = folder / "2026-03-01_0215";
    fs::path staging = stagingDirectory(set, folder);
    ReportManifest manifest{kSet, "2026-03-01T02:15:00Z", {}};

    // Descriptor of the staging directory opened right after it was prepared; installSet receives
    // it along with the paths.
    UniqueFd downloadedInto;

    void SetUp() override {
        ASSERT_TRUE(prepareStaging(set, folder).ok());
        downloadedInto = openDirectory(staging);
        // The three files are written into staging, and their sizes and digests become the
        // manifest's file list.
        manifest.files = {put(staging / "a.csv", "a\n"), put(staging / "b.csv", "b\n"), put(staging / "c.csv", "c\n")};
    }

    ReportOutcome install(const ReportManifest& what) { return installSet(what, staging, set, downloadedInto.get()); }
};

TEST_F(InstallSetTest, MovesEveryFileReplacingOnlyFilesOfTheSameName) {
    // An older file of the same name is replaced, and a file of the user's own stays.
    writeFile(set / "b.csv", "an older b");
    writeFile(set / "notes.txt", "the user's");
    const ReportOutcome outcome = install(manifest);
    ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::downloaded);
    EXPECT_EQ(outcome.manifest(), manifest);
    EXPECT_EQ(outcome.directory(), set);
    EXPECT_EQ(entries(set), (std::vector<std::string>{"a.csv", "b.csv", "c.csv", "notes.txt"}));
    EXPECT_EQ(readFile(set / "b.csv"), "b\n");
    EXPECT_TRUE(isSetComplete(manifest.files, set));
    // Staging is gone after a successful install.
    EXPECT_FALSE(fs::exists(staging));
}

// Every file is checked before the set appears: no half set becomes visible.
TEST_F(InstallSetTest, MissingStagedFileFailsBeforeAnythingIsInstalled) {
    fs::remove(staging / "b.csv");
    const ReportOutcome outcome = install(manifest);
    // The missing file is found before the set directory is created, and the failed install still
    // discards staging.
    EXPECT_EQ(posixCode(outcome), ENOENT);
    EXPECT_FALSE(fs::exists(set));
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(InstallSetTest, DirectoryOfTheUserAtATargetNameIsNotDeleted) {
    // A directory of the user's with content sits under a target file name; the install fails and
    // leaves it with its content.
    writeFile(set / "b.csv" / "keep.txt", "the user's");
    const ReportOutcome outcome = install(manifest);
    EXPECT_EQ(outcome.kind(), ReportOutcome::Kind::failed);
    EXPECT_EQ(readFile(set / "b.csv" / "keep.txt"), "the user's");
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(InstallSetTest, SetDirectoryThatCannotBeCreatedFails) {
    // A file sits where the set directory should be; the failure is a SystemError and the file is
    // unchanged.
    writeFile(set, "a file in the way");
    const ReportOutcome outcome = install(manifest);
    EXPECT_EQ(outcome.kind(), ReportOutcome::Kind::failed);
    EXPECT_TRUE(std::holds_alternative<SystemError>(outcome.error()));
    EXPECT_EQ(readFile(set), "a file in the way");
    EXPECT_FALSE(fs::exists(staging));
}

// Someone sharing the report folder moves the checked download away and puts a folder of their
// own, with files of the same names, at the staging name before the install.
TEST_F(InstallSetTest, AnotherFolderAtTheStagingNameIsNeitherInstalledNorTouched) {
    // The checked download is moved away, and a forged folder with the same file names takes the
    // staging name.
    fs::rename(staging, folder / "weg");
    for (const char* name : {"a.csv", "b.csv", "c.csv"})
        writeFile(staging / name, "forged\n");
    // Distinct permissions make any change to the forged file visible after the install.
    fs::permissions(staging / "a.csv", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The install fails with ENOENT, creates no set directory and leaves the forged folder, its
    // files and their permissions as found.
    EXPECT_EQ(posixCode(install(manifest)), ENOENT);
    EXPECT_FALSE(fs::exists(set));
    EXPECT_EQ(entries(staging), (std::vector<std::string>{"a.csv", "b.csv", "c.csv"}));
    EXPECT_EQ(readFile(staging / "a.csv"), "forged\n");
    EXPECT_EQ(fs::status(staging / "a.csv").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(InstallSetTest, NamesLeadingOutOfTheSetAreRefusedBeforeAnythingMoves) {
    writeFile(folder / "x.csv", "outside");
    for (const std::string& name :
         {std::string("../x.csv"), std::string("sub/x.csv"), std::string(".."), std::string("x.csv\0", 6)}) {
        // Staging is prepared again each round, because a failed install discards it.
        ASSERT_TRUE(prepareStaging(set, folder).ok());
        writeFile(staging / "x.csv", "staged");
        ReportManifest hostile = manifest;
        // The hostile entry's size of 6 matches the staged "staged" file, so only its name can
        // cause the refusal.
        hostile.files = {manifest.files[0], {name, std::nullopt, 6, manifest.files[0].sha256}};
        // Each name fails with EINVAL before any file moves, so neither the outside file nor the
        // set directory is touched.
        EXPECT_EQ(posixCode(install(hostile)), EINVAL) << name;
        EXPECT_EQ(readFile(folder / "x.csv"), "outside") << name;
        EXPECT_FALSE(fs::exists(set)) << name;
        EXPECT_FALSE(fs::exists(staging)) << name;
    }
}

// --- rememberSet

class RememberSetTest : public ReportSetStorageTest {
protected:
    // Thirty installed sets, oldest first.
    std::vector<ReportSetRecord> fill() {
        // Thirty records, oldest first, are stored before the test; thirty is the cap at which
        // rememberSet retires the oldest.
        std::vector<ReportSetRecord> records;
        for (int i = 0; i < 30; ++i)
            records.push_back(installed(folder / ("set " + std::to_string(i)), {"a.csv", "b.csv"}));
        setReportSets(settings, records);
        return records;
    }
};

TEST_F(RememberSetTest, AppendsAndMovesARecordOfTheSamePathToTheEnd) {
    const auto a = record(kSet, folder / "2026-03-01_0215", {"a.csv"});
    const auto b = record("20260302-021500", folder / "2026-03-02_0215", {"b.csv"});
    rememberSet(settings, a);
    rememberSet(settings, b);
    const auto again = record(kSet, folder / "2026-03-01_0215", {"a.csv", "neu.csv"});
    // A record for a path already listed is removed from its old place and appended with its new
    // file list.
    rememberSet(settings, again);
    EXPECT_EQ(reportSets(settings), (std::vector<ReportSetRecord>{b, again}));

    const auto decomposed = record(kSet, dir / kNfdFolder / "x", {});
    // The decomposed path equals the composed one, so it replaces the composed record, and the
    // list keeps the spelling of the newer record.
    rememberSet(settings, record(kSet, dir / kNfcFolder / "x", {}));
    rememberSet(settings, decomposed);
    EXPECT_EQ(reportSets(settings), (std::vector<ReportSetRecord>{b, again, decomposed}));
}

TEST_F(RememberSetTest, UnreadableListIsReplaced) {
    // A single brace cannot be decoded, so the list is treated as empty and then overwritten.
    settings.setObject(Settings::Keys::reportSets, Bytes{'{'});
    const auto a = record(kSet, folder / "2026-03-01_0215", {"a.csv"});
    rememberSet(settings, a);
    EXPECT_EQ(reportSets(settings), std::vector<ReportSetRecord>{a});
}

TEST_F(RememberSetTest, ReDownloadedSetDoesNotGrowTheList) {
    auto records = fill();
    // Remembering an existing path only moves it to the end; the count stays at thirty and nothing
    // is deleted.
    rememberSet(settings, records[0]);
    const auto stored = reportSets(settings);
    ASSERT_EQ(stored.size(), 30u);
    EXPECT_EQ(stored.back(), records[0]);
    EXPECT_TRUE(fs::exists(folder / "set 0" / "a.csv")) << "nothing deleted below the cap";
}

TEST_F(RememberSetTest, ThirtyFirstSetDeletesTheOldestSetAndItsEmptyDirectory) {
    auto records = fill();
    // This extra hidden file alone does not keep the retired directory from being removed.
    writeFile(folder / "set 0" / ".DS_Store", "finder");
    const auto newest = installed(folder / "2026-03-01_0215", {"a.csv"});
    rememberSet(settings, newest);

    const auto stored = reportSets(settings);
    ASSERT_EQ(stored.size(), 30u);
    // The oldest record is dropped, its listed files are deleted and its now otherwise empty
    // directory is removed.
    EXPECT_EQ(stored.front(), records[1]);
    EXPECT_EQ(stored.back(), newest);
    EXPECT_FALSE(fs::exists(folder / "set 0"));
    EXPECT_TRUE(fs::exists(folder / "set 1" / "a.csv"));
}

TEST_F(RememberSetTest, DirectoryWithAFileOfTheUserStays) {
    fill();
    // A file of the user's own keeps the directory, and the hidden file next to it stays too.
    writeFile(folder / "set 0" / "notes.txt", "mine");
    writeFile(folder / "set 0" / ".DS_Store", "finder");
    rememberSet(settings, installed(folder / "2026-03-01_0215", {"a.csv"}));
    EXPECT_EQ(entries(folder / "set 0"), (std::vector<std::string>{".DS_Store", "notes.txt"}));
}

TEST_F(RememberSetTest, OldestSetWhoseDirectoryIsGoneIsDroppedSilently) {
    auto records = fill();
    // A directory that is already gone does not stop the oldest record from being dropped.
    fs::remove_all(folder / "set 0");
    rememberSet(settings, installed(folder / "2026-03-01_0215", {"a.csv"}));
    EXPECT_EQ(reportSets(settings).front(), records[1]);
}

TEST_F(RememberSetTest, OldestSetInAFormerReportFolderIsCleanedUpThere) {
    auto records = fill();
    // The oldest record lies in a former report folder; its set directory there is removed, but
    // the former folder stays.
    records[0] = installed(dir / "Alt" / "2026-02-01_0800", {"a.csv"});
    setReportSets(settings, records);
    rememberSet(settings, installed(folder / "2026-03-01_0215", {"a.csv"}));
    EXPECT_FALSE(fs::exists(dir / "Alt" / "2026-02-01_0800"));
    EXPECT_TRUE(fs::exists(dir / "Alt"));
}

TEST_F(RememberSetTest, HandEditedOldestRecordDeletesOnlyListedPlainFiles) {
    auto records = fill();
    const fs::path target = dir / "Elsewhere";
    writeFile(dir / "victim.csv", "must stay");
    writeFile(target / ".hidden", "must stay");
    writeFile(target / "sub" / "x.csv", "must stay");
    writeFile(target / "listed.csv" / "inner.txt", "a directory under a listed name stays");
    writeFile(target / "plain.csv", "deleted: listed and plain");
    writeFile(target / "unlisted.csv", "must stay");
    // Only "plain.csv" is a single, non-hidden name of a plain file in the target. Parent steps,
    // absolute paths, hidden names, subpaths, empty names, dots, NUL-cut names and directories
    // under listed names are all skipped.
    records[0] = record(kSet, target,
                        {"../victim.csv", (dir / "victim.csv").string(), ".hidden", "sub/x.csv", "", ".", "..",
                         std::string("plain.csv\0/../../victim.csv", 26), ".DS_Store", "listed.csv", "plain.csv"});
    setReportSets(settings, records);
    rememberSet(settings, installed(folder / "2026-03-01_0215", {"a.csv"}));

    EXPECT_EQ(readFile(dir / "victim.csv"), "must stay");
    EXPECT_EQ(entries(target), (std::vector<std::string>{".hidden", "listed.csv", "sub", "unlisted.csv"}));
    EXPECT_TRUE(fs::exists(target / "listed.csv" / "inner.txt"));
    EXPECT_TRUE(fs::exists(target / "sub" / "x.csv"));
}

TEST_F(RememberSetTest, OldestRecordThatNamesNoDirectoryOfItsOwnDeletesNothing) {
    writeFile(dir / "plain.csv", "must stay");
    writeFile(folder / "plain.csv", "must stay");
    // Each path either normalizes to a directory that is not a set directory of its own, is
    // relative, or is cut by a NUL; none may lead to deletion.
    const std::string paths[] = {
        (folder / "..").string(),     // standardizes to dir
        folder.string() + "/x/../..", // the same
        std::string("/"),
        (dir / "plain.csv").string() + '\0' + "/../Berichte/x", // cut at the NUL it names dir/plain.csv
        std::string("Berichte"),                                // relative: depends on the working folder
        std::string(),
    };
    for (const std::string& path : paths) {
        // A fresh list each round, so every path is tested as the oldest record.
        auto records = fill();
        records[0] = {kSet, path, {"plain.csv"}};
        setReportSets(settings, records);
        rememberSet(settings, installed(folder / "2026-03-01_0215", {"a.csv"}));
        EXPECT_EQ(readFile(dir / "plain.csv"), "must stay") << path;
        EXPECT_EQ(readFile(folder / "plain.csv"), "must stay") << path;
        EXPECT_TRUE(fs::exists(dir.path())) << path;
    }
}

TEST_F(RememberSetTest, OldestRecordOfADirectoryStillRecordedKeepsItsFiles) {
    auto records = fill();
    // The oldest record spells set 5's directory differently; because set 5 is still recorded, its
    // files are not deleted.
    records[0] = record(kSet, folder.string() + "//set 5", {"a.csv", "b.csv"}); // "set 5" written another way
    setReportSets(settings, records);
    rememberSet(settings, installed(folder / "2026-03-01_0215", {"a.csv"}));
    EXPECT_EQ(reportSets(settings).size(), 30u);
    EXPECT_EQ(entries(folder / "set 5"), (std::vector<std::string>{"a.csv", "b.csv"}));
}

// A directory name that is not UTF-8 cannot go into the list: the failure is reported, and the
// results meant to go alongside are not written either (they would announce an unlisted set).
TEST_F(RememberSetTest, ListThatCannotBeStoredFailsAndWritesAndDeletesNothing) {
    auto records = fill();
    // The callback writes a result meant to go with the stored list; it does not run when the list
    // cannot be stored.
    const RememberedSet remembered = rememberSet(settings, record(kSet, folder.string() + "/\xff", {"a.csv"}), [&] {
        settings.setObject(Settings::Keys::lastReportSet, std::string(kSet));
    });
    // A path that is not UTF-8 cannot be encoded, so writeError reports illegal_byte_sequence.
    EXPECT_EQ(remembered.writeError, std::errc::illegal_byte_sequence);
    EXPECT_EQ(settings.stringForKey(Settings::Keys::lastReportSet), std::nullopt);
    // The stored list and the oldest set's files are both untouched.
    EXPECT_EQ(reportSets(settings), records);
    EXPECT_EQ(entries(folder / "set 0"), (std::vector<std::string>{"a.csv", "b.csv"}));
}

} // namespace
} // namespace vendaro
