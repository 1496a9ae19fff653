// The one judgement of the backups' state that the menu, the notifications and --status share:
// the recorded state against the disk, the test verdicts, the run history, the certificate and
// the clock.
#include "backup/BackupState.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace vendaro {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each case builds inputs from the defaults below plus its own changes, writes the files into a
// fresh folder, and checks the overall state, the first problem and the flags.
TEST(BackupStateTest, JudgesDiskVerdictsRunsCertificateAndClock) {
    const Date now = Date(std::chrono::seconds(1797552000)); // 2026-12-18 00:00 UTC
    // present writes ten bytes, the size the run history records; truncated writes five; missing
    // writes neither the newest nor the older file.
    enum class Disk { present, missing, truncated };
    // none leaves the certificate unset; the other kinds give a certificate whose dates match its
    // validity.
    enum class Cert { none, valid, expiring, expired, notYetValid };
    struct Case {
        std::string name;
        Disk disk = Disk::present;
        std::optional<std::string> newestVerdict; // none: not tested
        bool olderReadable = false;               // an older tested backup on the disk
        std::chrono::hours backupAge = 3h;
        std::optional<std::chrono::hours> successAge = 1h;
        std::int64_t failures = 0;
        Cert cert = Cert::valid;
        // The cases show the defaults: a warning past 26 hours, critical past 48 hours, and a
        // warning at three failures in a row.
        StatusThresholds thresholds = {};
        MonitoringState state;
        // The text only has to appear somewhere in the first problem, so a case can give part of a
        // message.
        std::string problem; // found in the first problem; empty: none at all
        bool damaged = false;
        bool readable = false; // a newest readable backup is named
    };
    using enum MonitoringState;
    // Defaults: the file is present, the backup is 3 hours old, the last success was 1 hour ago,
    // there are no failures and the certificate is valid. With missing, an older readable verdict
    // still leaves the state critical, and in the gravest case the expired certificate comes
    // before the stale backup.
    const Case cases[] = {
        {.name = "fresh and complete", .newestVerdict = "complete", .state = ok, .readable = true},
        {.name = "fresh, not tested", .state = ok},
        {.name = "folder gone",
         .disk = Disk::missing,
         .newestVerdict = "complete",
         .state = critical,
         .problem = "Neuestes Backup fehlt"},
        {.name = "folder gone, the older one too",
         .disk = Disk::missing,
         .olderReadable = true,
         .state = critical,
         .problem = "Neuestes Backup fehlt"},
        {.name = "cut short after its test",
         .disk = Disk::truncated,
         .newestVerdict = "complete",
         .state = critical,
         .problem = "Neuestes Backup beschädigt – kein lesbares Backup",
         .damaged = true},
        {.name = "cut short, an older one readable",
         .disk = Disk::truncated,
         .olderReadable = true,
         .state = warning,
         .problem = "Neuestes Backup beschädigt – letztes gutes Backup: old.sql.gz vom ",
         .damaged = true,
         .readable = true},
        {.name = "damaged, none readable",
         .newestVerdict = "damaged:truncated",
         .state = critical,
         .problem = "kein lesbares",
         .damaged = true},
        {.name = "damaged, an older one readable",
         .newestVerdict = "damaged:corrupt",
         .olderReadable = true,
         .state = warning,
         .problem = "beschädigt – letztes gutes Backup: old.sql.gz",
         .damaged = true,
         .readable = true},
        {.name = "two failures are not yet news", .failures = 2, .state = ok},
        {.name = "three failures in a row", .failures = 3, .state = warning, .problem = "3 Läufe in Folge"},
        {.name = "backup older than 26 hours",
         .backupAge = 27h,
         .state = warning,
         .problem = "Backup ist älter als 26 Stunden"},
        {.name = "backup older than 48 hours",
         .backupAge = 49h,
         .state = critical,
         .problem = "Backup ist älter als 48 Stunden"},
        {.name = "runs fail for 30 hours, the backup itself young",
         .successAge = 30h,
         .failures = 2,
         .state = warning,
         .problem = "Letzter erfolgreicher Lauf vor mehr als 26 Stunden"},
        {.name = "no success for 50 hours",
         .successAge = 50h,
         .state = critical,
         .problem = "Letzter erfolgreicher Lauf vor mehr als 48 Stunden"},
        {.name = "no run recorded yet is not a failure", .successAge = std::nullopt, .state = ok},
        {.name = "thresholds of 2 and 4 hours",
         .backupAge = 3h,
         .thresholds = {2h, 4h, 3},
         .state = warning,
         .problem = "älter als 2 Stunden"},
        {.name = "thresholds: critical",
         .backupAge = 5h,
         .thresholds = {2h, 4h, 3},
         .state = critical,
         .problem = "älter als 4 Stunden"},
        {.name = "a threshold of one hour is one Stunde",
         .backupAge = 2h,
         .thresholds = {1h, 4h, 3},
         .state = warning,
         .problem = "Backup ist älter als 1 Stunde"},
        {.name = "certificate ends in 10 days",
         .cert = Cert::expiring,
         .state = warning,
         .problem = "Client-Zertifikat läuft am"},
        {.name = "certificate expired",
         .cert = Cert::expired,
         .state = critical,
         .problem = "Client-Zertifikat abgelaufen am"},
        {.name = "certificate not yet valid",
         .cert = Cert::notYetValid,
         .state = critical,
         .problem = "Client-Zertifikat erst ab"},
        {.name = "no certificate: the failures tell", .cert = Cert::none, .state = ok},
        {.name = "the gravest first",
         .newestVerdict = "complete",
         .backupAge = 27h,
         .failures = 4,
         .cert = Cert::expired,
         .state = critical,
         .problem = "Client-Zertifikat abgelaufen",
         .readable = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh temporary folder per case, so files from one case never reach the next.
        TempDir folder;
        const fs::path newest = folder / "new.sql.gz";
        const fs::path old = folder / "old.sql.gz";
        BackupStateInputs in;
        in.now = now;
        in.thresholds = c.thresholds;
        in.settings.backupFolder = folder.path();
        // The recorded state names new.sql.gz, created backupAge before now.
        in.settings.lastBackupFilename = "new.sql.gz";
        in.settings.lastBackupCreated = now - c.backupAge;
        if (c.disk != Disk::missing)
            writeFile(newest, c.disk == Disk::truncated ? "12345" : "1234567890");
        if (c.newestVerdict)
            in.verdicts.push_back({newest, *verdictFromCode(*c.newestVerdict), now - c.backupAge});
        if (c.olderReadable) {
            // With a missing disk, the older backup has a verdict but no file.
            if (c.disk != Disk::missing)
                writeFile(old, "sound");
            // Inserted at the front and dated a day earlier, so the newest backup's verdict stays
            // last.
            in.verdicts.insert(in.verdicts.begin(), {old, *verdictFromCode("complete"), now - c.backupAge - 24h});
        }
        if (c.successAge)
            in.runs.lastSuccess = now - *c.successAge;
        in.runs.consecutiveFailures = c.failures;
        // Names the newest file with size 10, the length a present disk writes.
        in.runs.backup = newest;
        in.runs.backupSize = 10;
        using Validity = ClientCertificate::Validity;
        // expiring ends 10 days from now and valid ends 300 days from now; expired ended a day
        // ago, and notYetValid starts tomorrow.
        switch (c.cert) {
        case Cert::none:
            break;
        case Cert::valid:
            in.certificate = ClientCertificate{"office.p12", now - 100 * 24h, now + 300 * 24h, Validity::valid};
            break;
        case Cert::expiring:
            in.certificate = ClientCertificate{"office.p12", now - 100 * 24h, now + 10 * 24h, Validity::valid};
            break;
        case Cert::expired:
            in.certificate = ClientCertificate{"office.p12", now - 400 * 24h, now - 24h, Validity::expired};
            break;
        case Cert::notYetValid:
            in.certificate = ClientCertificate{"office.p12", now + 24h, now + 400 * 24h, Validity::notYetValid};
            break;
        }

        const BackupState state = judgeBackupState(in);
        EXPECT_EQ(state.state, c.state);
        // An empty problem text means the list of problems must be empty.
        if (c.problem.empty()) {
            // gtest builds the streamed message only when the check fails, which is exactly when
            // problems is not empty, so front() is safe there.
            EXPECT_TRUE(state.problems.empty()) << state.problems.front();
        } else {
            ASSERT_FALSE(state.problems.empty());
            EXPECT_NE(state.problems.front().find(c.problem), std::string::npos) << state.problems.front();
        }
        // The damage and the named readable backup are checked only as present or absent, not by
        // their contents.
        EXPECT_EQ(state.newestDamage.has_value(), c.damaged);
        EXPECT_EQ(state.newestReadable.has_value(), c.readable);
        EXPECT_EQ(state.newestMissing, c.disk == Disk::missing);
        // stale always uses 26 hours, whatever the thresholds: with thresholds of 2 and 4 hours, a
        // 3-hour-old backup is a warning but not stale.
        EXPECT_EQ(state.stale, c.backupAge > 26h); // the menu's fixed rule
        EXPECT_EQ(state.certificateExpiresSoon, c.cert == Cert::expiring);
    }
}

// The input has nothing set beyond the time, so only stateRecorded decides between unknown and
// critical.
TEST(BackupStateTest, NothingRecordedIsUnknownAndNoBackupCritical) {
    BackupStateInputs in;
    in.now = Date(std::chrono::seconds(1797552000));
    // Unknown comes from having no recorded state, even though nothing else is set.
    in.stateRecorded = false;
    EXPECT_EQ(judgeBackupState(in).state, MonitoringState::unknown);
    // Once state is recorded, having no backup is critical with exactly one problem, and nothing
    // counts as stale.
    in.stateRecorded = true;
    const BackupState none = judgeBackupState(in);
    EXPECT_EQ(none.state, MonitoringState::critical);
    EXPECT_EQ(none.problems, std::vector<std::string>{"Noch kein Backup vorhanden"});
    EXPECT_FALSE(none.stale);
}

} // namespace
} // namespace vendaro
