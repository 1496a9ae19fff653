#pragma once

#include "backup/BackupVerdicts.h"
#include "backup/RunHistory.h"
#include "base/Date.h"
#include "net/ClientIdentity.h"
#include "settings/SettingsSnapshot.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vendaro {

// The states and exit codes of monitoring plugins (Nagios, Icinga, systemd OnFailure=).
enum class MonitoringState { ok = 0, warning = 1, critical = 2, unknown = 3 };

// When the state turns to warning or critical. The hours apply to the age of the newest
// backup and to the time since the last successful run alike.
struct StatusThresholds {
    std::chrono::seconds warning{26 * 3600};
    std::chrono::seconds critical{48 * 3600};
    std::int64_t failures = 3; // failed runs in a row that make a warning
};

// What the judgement is made from: one snapshot of the settings, the verdicts and the run
// history as read once, the certificate in use, and the clock. The disk is asked by the
// judgement itself (one stat per backup named).
struct BackupStateInputs {
    SettingsSnapshot settings;
    std::vector<BackupVerdicts::Entry> verdicts;
    RunHistory::Record runs;
    std::optional<ClientCertificate> certificate;
    Date now;
    StatusThresholds thresholds;
    // False: nothing was ever recorded for this user (no settings file).
    bool stateRecorded = true;
};

// The state of the backups, judged once for the menu, the notifications and --status.
struct BackupState {
    MonitoringState state = MonitoringState::unknown;
    // Why it is not ok, in German, the gravest first; empty when ok.
    std::vector<std::string> problems;

    std::optional<std::filesystem::path> newestPath; // where the newest recorded backup should be
    std::optional<Date> newestCreated;
    bool newestMissing = false;               // not on the disk (or not a file)
    std::optional<std::int64_t> newestSize;   // on the disk
    std::optional<std::int64_t> expectedSize; // as the server announced it, when known
    std::optional<DumpVerdict> newestVerdict; // the recorded test, none: not tested
    // The verdict found damage, or the file is not the size it was downloaded with.
    std::optional<std::string> newestDamage;             // German reason, none when sound
    std::optional<BackupVerdicts::Entry> newestReadable; // among those still on the disk
    // The menu's rule (isStale): the newest backup is older than 26 hours, whatever the thresholds.
    bool stale = false;
    std::optional<std::chrono::seconds> backupAge;
    std::optional<std::chrono::seconds> successAge;
    RunHistory::Record runs;
    std::optional<ClientCertificate> certificate;
    bool certificateExpiresSoon = false;
    bool certificateUnusable = false; // expired or not yet valid
};

BackupState judgeBackupState(const BackupStateInputs& inputs);

// The damaged newest backup in one line, as the menu and --status say it: "Neuestes Backup
// beschädigt – letztes gutes Backup: <lastGood>", or "… – kein lesbares Backup" without one.
// lastGood is the newest readable backup in the reader's form (the menu: its date; --status:
// file and date).
std::string damagedNewestText(const std::optional<std::string>& lastGood);

// "OK", "WARNUNG", "KRITISCH", "UNBEKANNT" and "ok", "warning", "critical", "unknown".
const char* stateWord(MonitoringState state);
const char* stateKey(MonitoringState state);

} // namespace vendaro
