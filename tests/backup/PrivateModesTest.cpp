// What the program creates holds customers' data: files 0600 and folders 0700 whatever the
// umask, while a folder the user chose keeps its mode. Checked under the common umask 022, which
// alone would give 0644 and 0755.
#include "backup/SyncService.h"
#include "base/FolderLock.h"
#include "base/SerialQueue.h"
#include "desktop/InstanceLock.h"
#include "reports/ReportService.h"
#include "reports/ReportSetStorage.h"
#include "support/ServiceFixture.h"
#include "support/TestData.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vendaro {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Sets the process umask for the object's lifetime; umask returns the previous mask, which the
// destructor puts back.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }

private:
    mode_t previous_;
};

mode_t modeOf(const fs::path& path) {
    // lstat reports a symlink itself rather than its target. A missing path gives 0, which matches
    // no expected mode, so an uncreated path fails the check.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return info.st_mode & 07777;
}

class PrivateModesTest : public ServiceFixture {
protected:
    // Declared before the services, so the umask is already 022 while they are constructed, and it
    // is restored only after they are destroyed.
    UmaskScope umask{022};
    // The lock folder and its parents do not exist yet, so the services must create them.
    fs::path locks = home / "state" / "de.vendaro.Backup" / "locks";
    SyncService backups{settings, *client, mainLoop, std::make_unique<SerialQueue>("Halvora.sync"), log, clock, locks};
    ReportService reports{settings, *client, mainLoop, std::make_unique<SerialQueue>("Halvora.reports"),
                          log,      clock,   locks};
};

TEST_F(PrivateModesTest, EveryCreatedFileAndFolderIsTheUsersAlone) {
    // The manifest's size 20000 matches these bytes. The report's size 16 is the length of its CSV
    // text, "Reihe;Platz\n1;1\n".
    const std::string backup = patternBytes(20000, 'm');
    server.putFile("backup/db.sql.gz", backup);
    server.putFile("backup/manifest.json", R"({"filename": "db.sql.gz", "sha256": ")" + sha256Of(backup) +
                                               R"(", "size": 20000, "created": "2026-12-06T22:15:00Z"})");
    server.putFile("reports/20261206-221500/a.csv", "Reihe;Platz\n1;1\n");
    server.putFile("reports/manifest.json",
                   R"({"set": "20261206-221500", "created": "2026-12-06T22:15:00Z", "files": [{"name": "a.csv", )"
                   R"("size": 16, "sha256": ")" +
                       sha256Of("Reihe;Platz\n1;1\n") + R"("}]})");

    // The user chose the report folder and made it shared: it stays as it is.
    const fs::path chosen = home / "Geteilt";
    fs::create_directories(chosen);
    // Set to 0755 on purpose: the test expects the service to leave this folder alone and create
    // the folder beneath it as 0700.
    fs::permissions(chosen, fs::perms(0755));
    settings.setObject(Settings::Keys::reportFolderPath, (chosen / "Berichte").string());

    // Each run must actually download, so that the backup file, the report set and their folders
    // all exist before modes are read.
    ASSERT_EQ(runUntilDone<SyncOutcome>([&](auto done) { backups.sync(done); }).kind(), SyncOutcome::Kind::downloaded);
    ASSERT_EQ(runUntilDone<ReportOutcome>([&](auto done) { reports.run(ReportActivity::syncing, done); }).kind(),
              ReportOutcome::Kind::downloaded);

    // Staging lives only during a download: prepared here as a run prepares it.
    const fs::path setDirectory = chosen / "Berichte" / "2026-12-07_0000";
    // staging is prepared for a set folder that does not exist yet, as a download run would.
    ASSERT_TRUE(prepareStaging(setDirectory, chosen / "Berichte").ok());

    const fs::path instanceLock = home / "run" / "user" / "de.vendaro.Backup.lock";
    // The instance lock sits under home/run, which does not exist yet, so its parents are created
    // as well.
    InstanceLock instance(instanceLock);
    ASSERT_TRUE(instance.tryAcquire().ok());

    // Expected modes: everything the program created is 0700 for folders and 0600 for files, and
    // only the folder the user made keeps 0755. The report set folder's name is derived from the
    // manifest's set.
    const struct {
        const char* kind;
        fs::path path;
        mode_t mode;
    } cases[] = {
        {"created parent of the backup folder", home / "Downloads", 0700},
        {"created backup folder", home / "Downloads" / "vendaro_backup", 0700},
        {"backup", home / "Downloads" / "vendaro_backup" / "db.sql.gz", 0600},
        {"folder the user chose", chosen, 0755},
        {"created report folder", chosen / "Berichte", 0700},
        {"report set folder", chosen / "Berichte" / "2026-12-06_2215", 0700},
        {"report file", chosen / "Berichte" / "2026-12-06_2215" / "a.csv", 0600},
        {"staging folder", stagingDirectory(setDirectory, chosen / "Berichte"), 0700},
        {"created parents of the lock folder", home / "state", 0700},
        {"lock folder", locks, 0700},
        {"backup folder lock",
         FolderLock::lockFile(locks, home / "Downloads" / "vendaro_backup", FolderLock::Kind::backup), 0600},
        {"report folder lock", FolderLock::lockFile(locks, chosen / "Berichte", FolderLock::Kind::reports), 0600},
        {"created parents of the instance lock", home / "run", 0700},
        {"instance lock", instanceLock, 0600},
    };
    for (const auto& expected : cases)
        EXPECT_EQ(modeOf(expected.path), expected.mode) << expected.kind << ": " << expected.path;
}

} // namespace
} // namespace vendaro
