// Runs against the loopback server after the settings file was damaged: the user's choices
// and the lists of the program's own downloads survive, and what is on disk is recognised
// instead of being downloaded again or left out of the rotation.

#include "backup/SyncService.h"
#include "base/SerialQueue.h"
#include "reports/ReportService.h"
#include "reports/ReportSetRecord.h"
#include "support/DescriptorsUsedUp.h"
#include "support/ServiceFixture.h"
#include "support/TestData.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vendaro {
namespace {

using namespace test;
namespace fs = std::filesystem;
using Keys = Settings::Keys;

// The creation time written into both the backup and the report manifests.
constexpr const char* kCreated = "2026-12-06T22:15:00Z";

struct SetFile {
    std::string name;
    std::string contents;
};

// These files are both served for a set and written by installSetByHand, so a set installed by
// hand matches the manifest's sizes and hashes.
const std::vector<SetFile> kSetFiles = {
    {"konzert-2026-12-20.csv", "Reihe;Platz\n1;1\n1;2\n"},
    {"theater-2026-12-21.csv", "Reihe;Platz\n4;10\n4;11\n5;1\n"},
};

// Sets both the access and the modification time to the given seconds. With AT_SYMLINK_NOFOLLOW, a
// link's own times change, not its target's.
void setModificationTime(const fs::path& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class DamagedSettingsRunTest : public ServiceFixture {
protected:
    // Starting here gives the store, the settings and both services to tests that never call start
    // themselves.
    DamagedSettingsRunTest() { start(); }

    // A start of the program: a new store on the file, new services.
    void start() {
        // The services are given *runSettings, and the settings are given *runStore, so the
        // services and settings are dropped before the store they refer to is replaced.
        sync.reset();
        reports.reset();
        runSettings.reset();
        runStore.emplace(settingsPath, log);
        runSettings.emplace(*runStore, home / "Downloads");
        // Both services share one lock folder, the same one the other report tests use.
        const fs::path locks = home / ".config/de.vendaro.Backup/locks";
        sync = std::make_unique<SyncService>(*runSettings, *client, mainLoop,
                                             std::make_unique<SerialQueue>("Halvora.sync"), log, clock, locks);
        reports = std::make_unique<ReportService>(*runSettings, *client, mainLoop,
                                                  std::make_unique<SerialQueue>("Halvora.reports"), log, clock, locks);
    }

    void serveBackup(const std::string& name, const std::string& contents) {
        server.putFile("backup/" + name, contents);
        // The backup manifest names the file and carries its sha256 and byte size.
        server.putFile("backup/manifest.json", R"({"filename": ")" + name + R"(", "sha256": ")" + sha256Of(contents) +
                                                   R"(", "size": )" + std::to_string(contents.size()) +
                                                   R"(, "created": ")" + kCreated + "\"}");
    }

    void serveSet(const std::string& set) {
        // Builds one manifest entry per kSetFiles file, with a separator before every entry but
        // the first. Two files give "files": [{...}, {...}]}.
        std::string json = R"({"set": ")" + set + R"(", "created": ")" + kCreated + R"(", "files": [)";
        for (std::size_t i = 0; i < kSetFiles.size(); ++i) {
            server.putFile("reports/" + set + "/" + kSetFiles[i].name, kSetFiles[i].contents);
            json += std::string(i ? ", " : "") + R"({"name": ")" + kSetFiles[i].name + R"(", "size": )" +
                    std::to_string(kSetFiles[i].contents.size()) + R"(, "sha256": ")" +
                    sha256Of(kSetFiles[i].contents) + "\"}";
        }
        server.putFile("reports/manifest.json", json + "]}");
    }

    static void installSetByHand(const fs::path& directory) {
        for (const auto& file : kSetFiles)
            writeFile(directory / file.name, file.contents);
    }

    SyncOutcome runSync() {
        return runUntilDone<SyncOutcome>([&](auto done) { sync->sync(done); });
    }
    ReportOutcome runReports() {
        return runUntilDone<ReportOutcome>([&](auto done) { reports->run(ReportActivity::syncing, done); });
    }

    // Requests for anything but the two manifests.
    std::size_t fileRequests() const {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            if (!request.path.ends_with("/manifest.json"))
                ++count;
        return count;
    }

    // Names in the settings folder starting "settings.json.broken-", which is where a damaged file
    // is expected to be set aside.
    std::vector<std::string> brokenCopies() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(settingsPath.parent_path()))
            if (entry.path().filename().string().starts_with("settings.json.broken-"))
                names.push_back(entry.path().filename().string());
        return names;
    }

    static std::vector<std::string> entries(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path settingsPath = home / ".config/de.vendaro.Backup/settings.json";
    fs::path backupFolder = home / "Sicherungen";
    // The name holds a space and a non-ASCII letter, so the chosen path must survive a damaged
    // settings file intact.
    fs::path reportFolder = home / "Berichte im Büro";
    std::optional<JsonSettingsFile> runStore;
    std::optional<Settings> runSettings;
    std::unique_ptr<SyncService> sync;
    std::unique_ptr<ReportService> reports;
};

TEST_F(DamagedSettingsRunTest, DamageAfterARunKeepsChoicesFlagAndListsAndDownloadsNothing) {
    // Four damages: half the text, non-JSON text, an empty file, and a folder in place of the
    // file.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"truncated JSON",
         [](const fs::path& p) {
             const std::string text = readFile(p);
             // Keeps the first half of the characters, for example 100 of 200, which cuts the JSON
             // off midway.
             writeFile(p, text.substr(0, text.size() / 2));
         }},
        {"not JSON", [](const fs::path& p) { writeFile(p, "<html>Wartung</html>"); }},
        {"empty file", [](const fs::path& p) { writeFile(p, ""); }},
        {"a directory",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         }},
    };
    const std::string backup = patternBytes(60000, 'n');
    serveBackup("vendaro_2026-12-06.sql.gz", backup);
    serveSet("20261206-221500");

    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        // Each case wipes the config, backup and report folders, then starts over with a fresh
        // store.
        fs::remove_all(settingsPath.parent_path());
        fs::remove_all(backupFolder);
        fs::remove_all(reportFolder);
        start();
        // The first start and the user's choices, then a run, then the next hourly run.
        runSettings->setObject(Keys::initialSetupDone, true);
        runSettings->setObject(Keys::backupFolderPath, backupFolder.string());
        runSettings->setObject(Keys::reportFolderPath, reportFolder.string());
        // A downloading pair then an up-to-date pair, so the lists and set records are filled
        // before the damage.
        ASSERT_EQ(runSync().kind(), SyncOutcome::Kind::downloaded);
        ASSERT_EQ(runReports().kind(), ReportOutcome::Kind::downloaded);
        ASSERT_EQ(runSync().kind(), SyncOutcome::Kind::upToDate);
        ASSERT_EQ(runReports().kind(), ReportOutcome::Kind::upToDate);
        const auto listed = runSettings->stringArrayForKey(Keys::downloadedFiles);
        const auto sets = reportSets(*runSettings);
        ASSERT_TRUE(listed);
        ASSERT_EQ(sets.size(), 1u);

        damage(settingsPath);
        // Captured before the restart so the test can require exactly one new log line and no file
        // requests.
        const auto linesBefore = log.lines().size();
        const auto requestsBefore = fileRequests();
        start(); // the next start of the program

        EXPECT_TRUE(runSettings->boolForKey(Keys::initialSetupDone)) << "start at login is not switched on again";
        EXPECT_EQ(runSettings->backupFolder(), backupFolder);
        EXPECT_EQ(runSettings->reportFolder(), reportFolder);
        EXPECT_EQ(runSync().kind(), SyncOutcome::Kind::upToDate);
        EXPECT_EQ(runReports().kind(), ReportOutcome::Kind::upToDate);
        EXPECT_EQ(fileRequests(), requestsBefore) << "the server sees only the manifests";
        // The download list and the set records read after the damage must equal the ones captured
        // before it.
        EXPECT_EQ(runSettings->stringArrayForKey(Keys::downloadedFiles), listed);
        EXPECT_EQ(reportSets(*runSettings), sets);
        EXPECT_EQ(entries(reportFolder), std::vector<std::string>{"2026-12-06_2215"}) << "one copy of the set";
        EXPECT_EQ(brokenCopies().size(), 1u) << "the damaged file is kept aside";
        const auto lines = log.lines();
        // Exactly one new line, the damage notice. Nothing else is expected to be logged during
        // the restart or the runs.
        ASSERT_EQ(lines.size(), linesBefore + 1);
        EXPECT_TRUE(lines.back().starts_with("Halvora: settings file damaged")) << lines.back();
    }
}

// Installed by a run that was killed before it recorded them (or recorded in a list that was
// lost): the runs record them and download nothing, and nothing counts as new.
TEST_F(DamagedSettingsRunTest, ABackupAndASetOnDiskButNotRecordedAreRecordedNotDownloaded) {
    const std::string backup = patternBytes(50000, 'r');
    serveBackup("vendaro_2026-12-06.sql.gz", backup);
    serveSet("20261206-221507");
    writeFile(home / "Downloads/vendaro_backup/vendaro_2026-12-06.sql.gz", backup);
    const fs::path setFolder = home / "Downloads/Berichte/2026-12-06_2215";
    installSetByHand(setFolder);
    // The set's first name is taken by a folder of the user's: the set went to the second one.
    writeFile(home / "Downloads/Berichte/2026-12-06_2215/notiz.txt", "meins");
    // The set's files move to the second candidate, and the first name is recreated as a folder
    // holding only notiz.txt.
    fs::rename(setFolder, home / "Downloads/Berichte/2026-12-06_221507");
    fs::create_directory(setFolder);
    writeFile(setFolder / "notiz.txt", "meins");

    // No folders were chosen, so both runs use the folders under home/Downloads where the files
    // were placed.
    const SyncOutcome backupOutcome = runSync();
    const ReportOutcome setOutcome = runReports();

    EXPECT_EQ(backupOutcome.kind(), SyncOutcome::Kind::upToDate);
    ASSERT_EQ(setOutcome.kind(), ReportOutcome::Kind::upToDate);
    // The set is found under its second candidate, not the user's folder at the base name.
    EXPECT_EQ(setOutcome.directory(), home / "Downloads/Berichte/2026-12-06_221507");
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_EQ(runSettings->stringForKey(Keys::lastBackupFilename), "vendaro_2026-12-06.sql.gz");
    EXPECT_EQ(runSettings->stringForKey(Keys::lastReportSet), "20261206-221507");
    const auto sets = reportSets(*runSettings);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].path, (home / "Downloads/Berichte/2026-12-06_221507").string());
    EXPECT_EQ(sets[0].set, "20261206-221507");
    EXPECT_EQ(entries(home / "Downloads/Berichte"), (std::vector<std::string>{"2026-12-06_2215", "2026-12-06_221507"}));

    // The next run takes the recorded path: still nothing downloaded, no second copy.
    EXPECT_EQ(runReports().kind(), ReportOutcome::Kind::upToDate);
    EXPECT_EQ(fileRequests(), 0u);
}

// The lists were lost with no good copy left: the program's own backups and set folders return
// to the rotation, so the limits of seven and thirty hold again, and nothing of the user's is
// taken or deleted.
TEST_F(DamagedSettingsRunTest, LostListsAreRebuiltFromTheProgramsOwnFilesOnly) {
    // Written after the fixture's first start, and unreadable as JSON. The start() below opens a
    // store on it.
    writeFile(settingsPath, "{\"downloadedFiles\": [\"/x\""); // no previous copy
    const fs::path backups = home / "Downloads/vendaro_backup";
    const fs::path sets = home / "Downloads/Berichte";
    const std::string newest = patternBytes(40000, 'w');
    serveBackup("vendaro_2026-12-06.sql.gz", newest);
    serveSet("20261206-221500");
    writeFile(backups / "vendaro_2026-12-06.sql.gz", newest);
    std::vector<fs::path> own;
    // Nine old backups with modification times a day apart, rising with the day. Together with the
    // newest that makes ten, so the limit of seven keeps days 4 to 9 plus the newest and deletes
    // days 1 to 3.
    for (int day = 1; day <= 9; ++day) {
        own.push_back(backups / ("vendaro_2026-11-0" + std::to_string(day) + ".sql.gz"));
        writeFile(own.back(), "alt");
        setModificationTime(own.back(), 1'790'000'000 + day * 86400);
    }
    // The user's: other names, a link and a folder with a backup's name.
    writeFile(backups / "meine-sicherung.sql.gz", "meins");
    writeFile(backups / "vendaro_2026-11-01.sql.gz.bak", "meins");
    writeFile(home / "anderswo.sql.gz", "meins");
    fs::create_symlink(home / "anderswo.sql.gz", backups / "vendaro_2026-10-01.sql.gz");
    fs::create_directory(backups / "vendaro_2026-10-02.sql.gz");

    installSetByHand(sets / "2026-12-06_2215");
    std::vector<fs::path> ownSets;
    // 31 set folders named 2026-11-30_1000 to _1030, plus the run's set, make 32 against the limit
    // of thirty. So ownSets[0] and ownSets[1] go, and ownSets[2] becomes the oldest record.
    for (int minute = 0; minute < 31; ++minute) {
        char name[32];
        std::snprintf(name, sizeof name, "2026-11-30_10%02d", minute);
        ownSets.push_back(sets / name);
        installSetByHand(ownSets.back());
    }
    // Set-like names the rebuild must skip: a folder with a non-report file, a non-set name, and a
    // link to a folder.
    fs::create_directory(sets / "2026-11-01_0900");
    writeFile(sets / "2026-11-01_0900/a.csv", "meins");
    writeFile(sets / "2026-11-01_0900/notizen.txt", "meins"); // not only report files
    writeFile(sets / "Archiv/b.csv", "meins");                // not a set folder's name
    fs::create_directory(home / "verlinkt");
    writeFile(home / "verlinkt/c.csv", "meins");
    fs::create_directory_symlink(home / "verlinkt", sets / "2026-11-02_0900");

    start();
    ASSERT_EQ(runSync().kind(), SyncOutcome::Kind::upToDate);
    ASSERT_EQ(runReports().kind(), ReportOutcome::Kind::upToDate);
    EXPECT_EQ(fileRequests(), 0u);

    StringList expected;
    // Indices 3 to 8 are days 4 to 9. With the newest appended, that gives seven paths, oldest
    // first.
    for (std::size_t i = 3; i < own.size(); ++i)
        expected.push_back(own[i].string());
    expected.push_back((backups / "vendaro_2026-12-06.sql.gz").string());
    EXPECT_EQ(runSettings->stringArrayForKey(Keys::downloadedFiles), expected) << "oldest first, seven";
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_FALSE(fs::exists(own[i])) << own[i] << " fell out of the newest seven";
    EXPECT_EQ(entries(backups), (std::vector<std::string>{"meine-sicherung.sql.gz", "vendaro_2026-10-01.sql.gz",
                                                          "vendaro_2026-10-02.sql.gz", "vendaro_2026-11-01.sql.gz.bak",
                                                          "vendaro_2026-11-04.sql.gz", "vendaro_2026-11-05.sql.gz",
                                                          "vendaro_2026-11-06.sql.gz", "vendaro_2026-11-07.sql.gz",
                                                          "vendaro_2026-11-08.sql.gz", "vendaro_2026-11-09.sql.gz",
                                                          "vendaro_2026-12-06.sql.gz"}));
    EXPECT_EQ(readFile(home / "anderswo.sql.gz"), "meins");

    const auto records = reportSets(*runSettings);
    ASSERT_EQ(records.size(), 30u);
    EXPECT_EQ(records.back().path, (sets / "2026-12-06_2215").string()) << "the run's set is the newest";
    EXPECT_EQ(records.back().set, "20261206-221500");
    EXPECT_EQ(records.front().path, ownSets[2].string());
    EXPECT_FALSE(fs::exists(ownSets[0]));
    EXPECT_FALSE(fs::exists(ownSets[1]));
    EXPECT_TRUE(fs::exists(ownSets[2] / kSetFiles[0].name));
    EXPECT_EQ(readFile(sets / "2026-11-01_0900/a.csv"), "meins");
    EXPECT_EQ(readFile(sets / "Archiv/b.csv"), "meins");
    EXPECT_EQ(readFile(home / "verlinkt/c.csv"), "meins");
    EXPECT_TRUE(fs::is_symlink(sets / "2026-11-02_0900"));
}

// Without any damage a first run takes nothing of what is in the folders into the lists.
TEST_F(DamagedSettingsRunTest, AFirstRunWithoutDamageRebuildsNothing) {
    const fs::path backups = home / "Downloads/vendaro_backup";
    serveBackup("vendaro_2026-12-06.sql.gz", patternBytes(1000, 'f'));
    server.putFile("reports/manifest.json", R"({"set": "20261206-221500", "created": "x", "files": []})");
    writeFile(backups / "vendaro_2026-11-01.sql.gz", "alt");
    installSetByHand(home / "Downloads/Berichte/2026-11-30_1000");

    ASSERT_EQ(runSync().kind(), SyncOutcome::Kind::downloaded);
    ASSERT_EQ(runReports().kind(), ReportOutcome::Kind::empty);

    EXPECT_EQ(runSettings->stringArrayForKey(Keys::downloadedFiles),
              StringList{(backups / "vendaro_2026-12-06.sql.gz").string()});
    EXPECT_TRUE(reportSets(*runSettings).empty());
}

// A backup that is installed but cannot be recorded: the outcome still says what happened on
// disk, and says that the record failed, so that no caller reports plain success.
TEST_F(DamagedSettingsRunTest, AFailedSettingsWriteShowsInTheOutcomeAndTheLog) {
    // A plain file where the settings' folder must go, so every settings write fails. The path is
    // changed before start() so the new store uses it.
    writeFile(home / "blocked", "a file where the config folder should be");
    settingsPath = home / "blocked/settings.json";
    start();
    serveBackup("vendaro_2026-12-06.sql.gz", patternBytes(2000, 'q'));
    serveSet("20261206-221500");

    const SyncOutcome backup = runSync();
    const ReportOutcome set = runReports();

    EXPECT_EQ(backup.kind(), SyncOutcome::Kind::downloaded);
    ASSERT_TRUE(backup.recordFailure());
    EXPECT_EQ(set.kind(), ReportOutcome::Kind::downloaded);
    EXPECT_TRUE(set.recordFailure());
    const auto lines = log.lines();
    // Exactly two lines, one for the backup record and one for the set record.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return line.starts_with("Halvora: settings write failed: "); }),
        2)
        << "one line per failed write";
}

// A process out of descriptors cannot read the settings file: its runs fail and say why, and
// the file stays as it is, instead of being set aside as damaged with the user's folders and
// lists of downloads lost for the next start.
TEST_F(DamagedSettingsRunTest, SettingsThatCannotBeReadFailTheRunsAndStayAsTheyAre) {
    if (!test::DescriptorsUsedUp::worksHere())
        GTEST_SKIP() << "the sanitizers need descriptors of their own";
    serveBackup("vendaro_2026-12-06.sql.gz", patternBytes(3000, 'u'));
    serveSet("20261206-221500");
    // Written before start() so the file on disk holds these choices. The content is captured to
    // check that nothing overwrites it.
    runSettings->setObject(Keys::backupFolderPath, backupFolder.string());
    runSettings->setObject(Keys::reportFolderPath, reportFolder.string());
    runSettings->setObject(Keys::downloadedFiles, StringList{(backupFolder / "vendaro_2026-12-01.sql.gz").string()});
    const std::string before = readFile(settingsPath);
    start();

    std::optional<SyncOutcome> backup;
    std::optional<ReportOutcome> set;
    {
        // Both runs happen while the process has no free descriptors. Leaving the scope frees them
        // again.
        test::DescriptorsUsedUp usedUp;
        backup = runSync();
        set = runReports();
    }

    // The expected error carries the system's text for EMFILE, the error for too many open files.
    const Error unreadable = AppError::settingsUnreadable(SystemError::posix(EMFILE).description);
    ASSERT_EQ(backup->kind(), SyncOutcome::Kind::failed);
    EXPECT_EQ(backup->error(), unreadable);
    ASSERT_EQ(set->kind(), ReportOutcome::Kind::failed);
    EXPECT_EQ(set->error(), unreadable);
    EXPECT_EQ(userMessage(unreadable), "Die Einstellungen konnten nicht gelesen werden (" +
                                           SystemError::posix(EMFILE).description +
                                           "). Es wurde nichts verändert. Bitte die Administration informieren.");
    EXPECT_EQ(readFile(settingsPath), before) << "nothing written over the unread file";
    EXPECT_TRUE(brokenCopies().empty());
    EXPECT_EQ(fileRequests(), 0u);
    // No default folder was created, which shows that the runs did not fall back to defaults.
    EXPECT_FALSE(fs::exists(home / "Downloads")) << "no run took the default folders";

    // Descriptors free again: the next run finds everything the user chose.
    start();
    EXPECT_EQ(runSync().kind(), SyncOutcome::Kind::downloaded);
    // The list keeps the entry recorded before the failure, followed by the new download.
    EXPECT_EQ(runSettings->stringArrayForKey(Keys::downloadedFiles),
              (StringList{(backupFolder / "vendaro_2026-12-01.sql.gz").string(),
                          (backupFolder / "vendaro_2026-12-06.sql.gz").string()}));
    EXPECT_FALSE(runSettings->wasEverDamaged());
}

} // namespace
} // namespace vendaro
