/*
 * Tests Settings over a JsonSettingsFile in a temporary folder: defaults when nothing is stored,
 * stored folders used as given, dates kept and removed per key, values of the wrong JSON type read
 * as absent, grouped writes through writeTogether, and snapshots read in one go. Each test gets a
 * fresh fixture whose default folders lie under a Downloads path that is never created. A second
 * JsonSettingsFile on the same path plays the part of a later start or another process, so what it
 * reads is what reached the disk, not what one Settings holds.
 */
#include "settings/Settings.h"
#include "settings/JsonSettingsFile.h"
#include "support/TempDir.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace vendaro {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test::TempDir;
using test::writeFile;
using Keys = Settings::Keys;

// Members are built in declaration order, so dir must come before the paths made from it, and file
// before settings, which is given file by reference.
class SettingsTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path downloads = dir / "Downloads";
    std::filesystem::path filePath = dir / "config" / "settings.json";
    JsonSettingsFile file{filePath};
    Settings settings{file, downloads};
};

// The 123 ms part makes every round trip through the file also check that milliseconds survive,
// not just whole seconds.
const Date kEvening = sys_days(2026y / December / 6) + 21h + 15min + 123ms;

// Folder defaults are built from the downloads path given to the constructor; every other key
// reads as absent, zero or false.
TEST_F(SettingsTest, EmptySettingsGiveTheDefaults) {
    EXPECT_EQ(settings.backupFolder(), downloads / "vendaro_backup");
    EXPECT_EQ(settings.reportFolder(), downloads / "Berichte");
    EXPECT_EQ(settings.lastBackupCreated(), std::nullopt);
    EXPECT_EQ(settings.lastCheck(), std::nullopt);
    EXPECT_EQ(settings.staleNotifiedFor(), std::nullopt);
    EXPECT_EQ(settings.lastReportCreated(), std::nullopt);
    EXPECT_EQ(settings.integerForKey(Keys::lastReportFileCount), 0);
    EXPECT_FALSE(settings.boolForKey(Keys::initialSetupDone));
    EXPECT_EQ(settings.stringForKey(Keys::lastError), std::nullopt);
    EXPECT_EQ(settings.stringArrayForKey(Keys::downloadedFiles), std::nullopt);
    EXPECT_EQ(settings.dataForKey(Keys::reportSets), std::nullopt);
    // Neither the folders nor the settings file come into being by reading.
    EXPECT_FALSE(std::filesystem::exists(downloads));
    EXPECT_FALSE(std::filesystem::exists(filePath));
}

// A stored path is returned as stored, with no existence check, and each call reads the key again,
// so a change shows at the next call.
TEST_F(SettingsTest, AStoredFolderIsUsedUnchangedAndFollowedAtTheNextRead) {
    const std::string missing = (dir / "gibt es nicht" / "Sicherungen").string();
    settings.setObject(Keys::backupFolderPath, missing);
    EXPECT_EQ(settings.backupFolder(), std::filesystem::path(missing));
    EXPECT_FALSE(std::filesystem::exists(missing)) << "neither tested nor created";
    EXPECT_EQ(settings.reportFolder(), downloads / "Berichte") << "the report folder does not follow the backup folder";

    settings.setObject(Keys::backupFolderPath, std::string("/srv/andere"));
    EXPECT_EQ(settings.backupFolder(), std::filesystem::path("/srv/andere"));
    settings.setObject(Keys::reportFolderPath, std::string("/srv/berichte"));
    EXPECT_EQ(settings.reportFolder(), std::filesystem::path("/srv/berichte"));
    // Writing none removes the key, and the folder falls back to the default under downloads.
    settings.setObject(Keys::backupFolderPath, std::nullopt);
    EXPECT_EQ(settings.backupFolder(), downloads / "vendaro_backup");
}

// For each date key: write it, read it through its own getter and through dateForKey, read it from
// disk through a new file object, then clear it and check the key itself is gone.
TEST_F(SettingsTest, EachDateIsStoredAndRemovedUnderItsOwnKey) {
    struct DateAccessor {
        const char* key;
        std::function<std::optional<Date>(Settings&)> read;
        std::function<void(Settings&, std::optional<Date>)> write;
    };
    // Member function pointers convert to std::function taking Settings& as the first argument, so
    // one loop can drive all four accessors.
    const DateAccessor accessors[] = {
        {Keys::lastBackupCreated, &Settings::lastBackupCreated, &Settings::setLastBackupCreated},
        {Keys::lastCheck, &Settings::lastCheck, &Settings::setLastCheck},
        {Keys::staleNotifiedFor, &Settings::staleNotifiedFor, &Settings::setStaleNotifiedFor},
        {Keys::lastReportCreated, &Settings::lastReportCreated, &Settings::setLastReportCreated},
    };
    for (const auto& [key, read, write] : accessors) {
        write(settings, kEvening);
        EXPECT_EQ(read(settings), kEvening) << key;
        EXPECT_EQ(settings.dateForKey(key), kEvening) << key;
        // A new file object has only the disk to read from, so this proves the date was written
        // out, not just kept in memory.
        JsonSettingsFile nextStart(filePath);
        EXPECT_EQ(Settings(nextStart, downloads).dateForKey(key), kEvening) << key;
        write(settings, std::nullopt);
        EXPECT_EQ(read(settings), std::nullopt) << key;
        // Asked of the store directly, so a key left behind with an empty value would fail here.
        EXPECT_EQ(file.object(key), std::nullopt) << key << ": none removes the key";
    }
}

TEST_F(SettingsTest, AValueOfTheWrongTypeReadsAsAbsent) {
    // As a hand edit or another version could leave them.
    writeFile(filePath, R"({
        "lastCheck": "2026-12-06T21:15:00.123Z",
        "lastBackupCreated": 1765055700,
        "staleNotifiedFor": {"data": "Zg=="},
        "lastReportFileCount": "3",
        "initialSetupDone": 1,
        "lastError": ["Keine Internetverbindung."],
        "downloadedFiles": ["/a", 2],
        "reportSets": "[]",
        "backupFolderPath": true
    })");
    // The file was written after the fixture built settings, so these reads see its current
    // contents.
    EXPECT_EQ(settings.lastCheck(), std::nullopt);
    EXPECT_EQ(settings.lastBackupCreated(), std::nullopt);
    EXPECT_EQ(settings.staleNotifiedFor(), std::nullopt);
    EXPECT_EQ(settings.integerForKey(Keys::lastReportFileCount), 0);
    EXPECT_FALSE(settings.boolForKey(Keys::initialSetupDone));
    EXPECT_EQ(settings.stringForKey(Keys::lastError), std::nullopt);
    EXPECT_EQ(settings.stringArrayForKey(Keys::downloadedFiles), std::nullopt);
    EXPECT_EQ(settings.dataForKey(Keys::reportSets), std::nullopt);
    // A boolean where a path string is expected also gives the default folder.
    EXPECT_EQ(settings.backupFolder(), downloads / "vendaro_backup");
}

// Covers each stored kind: bool, 64-bit integer, string, string list and raw bytes, read back
// through a fresh Settings on a fresh file object.
TEST_F(SettingsTest, TypedReadsGiveWhatWasWritten) {
    settings.setObject(Keys::initialSetupDone, true);
    settings.setObject(Keys::lastReportFileCount, std::int64_t{17});
    settings.setObject(Keys::lastBackupSHA256, std::string(64, 'a'));
    settings.setObject(Keys::downloadedFiles, StringList{"/x/1.sql.gz", "/x/2.sql.gz"});
    settings.setObject(Keys::reportSets, Bytes{'[', ']'});
    JsonSettingsFile nextStart(filePath);
    Settings next(nextStart, downloads);
    EXPECT_TRUE(next.boolForKey(Keys::initialSetupDone));
    EXPECT_EQ(next.integerForKey(Keys::lastReportFileCount), 17);
    EXPECT_EQ(next.stringForKey(Keys::lastBackupSHA256), std::string(64, 'a'));
    EXPECT_EQ(next.stringArrayForKey(Keys::downloadedFiles), (StringList{"/x/1.sql.gz", "/x/2.sql.gz"}));
    EXPECT_EQ(next.dataForKey(Keys::reportSets), (Bytes{'[', ']'}));
}

// The results of a run reach the file in one replacement: another process sees all or none.
TEST_F(SettingsTest, WritesMadeTogetherReachTheFileAtOnce) {
    // Outside writeTogether each write lands on disk at once, so the other file object starts out
    // seeing these old values.
    settings.setObject(Keys::lastError, std::string("alt"));
    settings.setObject(Keys::lastBackupFilename, std::string("alt.sql.gz"));
    // A separate file object on the same path reads only what has reached the disk.
    JsonSettingsFile otherProcess(filePath);
    const auto seenByOther = [&](const char* key) { return otherProcess.object(key); };

    // Writes inside the block are held and land together when it returns, as the checks after it
    // show.
    settings.writeTogether([&] {
        settings.setObject(Keys::lastBackupFilename, std::string("neu.sql.gz"));
        // Removing a key inside the group is held too: the other file object still sees "alt"
        // until the block ends.
        settings.setObject(Keys::lastError, std::nullopt);
        // A nested writeTogether joins the enclosing group: its write is still not on disk at the
        // checks below, only after the outer block.
        settings.writeTogether([&] { settings.setObject(Keys::lastBackupSHA256, std::string(64, 'b')); });
        settings.setLastCheck(kEvening);
        // Inside, reads see the writes so far (the last one of a key), the file none of them.
        EXPECT_EQ(settings.stringForKey(Keys::lastBackupFilename), "neu.sql.gz");
        EXPECT_EQ(settings.stringForKey(Keys::lastError), std::nullopt);
        EXPECT_EQ(settings.stringForKey(Keys::lastBackupSHA256), std::string(64, 'b'));
        EXPECT_EQ(seenByOther(Keys::lastBackupFilename), SettingValue(std::string("alt.sql.gz")));
        EXPECT_EQ(seenByOther(Keys::lastError), SettingValue(std::string("alt")));
        EXPECT_EQ(seenByOther(Keys::lastBackupSHA256), std::nullopt);
    });

    // After the outer block all four changes are visible at once, including the removal and the
    // nested write.
    EXPECT_EQ(seenByOther(Keys::lastBackupFilename), SettingValue(std::string("neu.sql.gz")));
    EXPECT_EQ(seenByOther(Keys::lastError), std::nullopt);
    EXPECT_EQ(seenByOther(Keys::lastBackupSHA256), SettingValue(std::string(64, 'b')));
    EXPECT_EQ(seenByOther(Keys::lastCheck), SettingValue(kEvening));
    // Outside again, writes go straight to the file.
    settings.setObject(Keys::lastError, std::string("später"));
    EXPECT_EQ(seenByOther(Keys::lastError), SettingValue(std::string("später")));
}

// The snapshot is what the menu and --status judge by: every key typed as the single reads
// give it, the writes of an enclosing writeTogether included, from one read of the store.
TEST_F(SettingsTest, ASnapshotHoldsEveryKeyFromOneRead) {
    // Counts the store's reads; a snapshot must be one of them, not one per key.
    struct CountingStore final : KeyValueStore {
        explicit CountingStore(KeyValueStore& store) : inner(store) {}
        // Counts each single-key read before passing it on.
        std::optional<SettingValue> object(std::string_view key) override {
            ++singleReads;
            return inner.object(key);
        }
        // Counts each many-key read before passing it on.
        std::vector<std::optional<SettingValue>> objects(const std::vector<std::string_view>& keys) override {
            ++wholeReads;
            return inner.objects(keys);
        }
        // Writes pass through uncounted; only reads matter here.
        std::error_code setObjects(SettingChanges changes) override { return inner.setObjects(std::move(changes)); }
        KeyValueStore& inner;
        int singleReads = 0;
        int wholeReads = 0;
    } counting(file);
    // counted reads through the counting wrapper while settings writes straight to the same file
    // object, so the counts cover only the snapshot.
    Settings counted(counting, downloads);

    settings.setObject(Keys::lastBackupFilename, std::string("a.sql.gz"));
    settings.setLastBackupCreated(kEvening);
    settings.setObject(Keys::lastReportFileCount, std::int64_t{3});
    settings.setObject(Keys::downloadedFiles, StringList{"/x/a.sql.gz"});
    settings.setObject(Keys::lastError, std::int64_t{7}); // the wrong type reads as absent
    settings.setObject(Keys::backupFolderPath, std::string("/media/usb/backups"));

    // The whole snapshot must come from one objects() call and no object() calls.
    const SettingsSnapshot snapshot = counted.snapshot();
    EXPECT_EQ(counting.wholeReads, 1);
    EXPECT_EQ(counting.singleReads, 0);
    EXPECT_EQ(snapshot.lastBackupFilename, "a.sql.gz");
    EXPECT_EQ(snapshot.lastBackupCreated, kEvening);
    EXPECT_EQ(snapshot.lastReportFileCount, 3);
    EXPECT_EQ(snapshot.downloadedFiles, StringList{"/x/a.sql.gz"});
    EXPECT_EQ(snapshot.lastError, std::nullopt);
    EXPECT_EQ(snapshot.backupFolder, "/media/usb/backups");
    // No report folder is stored, so the default under downloads appears, independent of the
    // stored backup folder.
    EXPECT_EQ(snapshot.reportFolder, downloads / "Berichte");
    // Joins the backup folder and the last file name: "/media/usb/backups" and "a.sql.gz" give
    // "/media/usb/backups/a.sql.gz".
    EXPECT_EQ(snapshot.lastBackupPath(), std::filesystem::path("/media/usb/backups/a.sql.gz"));
    EXPECT_EQ(snapshot.backupFolder, counted.backupFolder());
    EXPECT_EQ(snapshot.lastCheck, counted.lastCheck());

    // Inside a group the snapshot sees the pending writes: the new file name, and the default
    // folder once the stored path is removed.
    counted.writeTogether([&] {
        counted.setObject(Keys::lastBackupFilename, std::string("b.sql.gz"));
        counted.setObject(Keys::backupFolderPath, std::nullopt);
        const SettingsSnapshot inside = counted.snapshot();
        EXPECT_EQ(inside.lastBackupFilename, "b.sql.gz");
        EXPECT_EQ(inside.backupFolder, downloads / "vendaro_backup");
    });
    // A Settings outside the group sees the new name, so the group's writes reached the file when
    // the block ended.
    EXPECT_EQ(settings.snapshot().lastBackupFilename, "b.sql.gz");
}

// Only the file name and its folder's name are checked, not the full path.
TEST(SettingsPathsTest, TheFileLivesInTheProgramsConfigFolder) {
    const auto path = Settings::defaultFilePath();
    EXPECT_EQ(path.filename(), "settings.json");
    EXPECT_EQ(path.parent_path().filename(), "de.vendaro.Backup");
}

} // namespace
} // namespace vendaro
