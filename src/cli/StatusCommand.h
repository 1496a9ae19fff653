#pragma once

#include "backup/BackupState.h"
#include "base/Date.h"
#include "base/SystemLog.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace vendaro {

struct BackupStatus {
    MonitoringState state = MonitoringState::unknown;
    // For a person and for monitoring plugins: the summary line
    //   "VENDARO BACKUP <OK|WARNUNG|KRITISCH|UNBEKANNT> - <summary>|<performance data>"
    // then one line a fact.
    std::string text;
    std::string json; // one object, field names stable (see the manual page)
};

// The two forms of a judged state. settingsFile is named when nothing was recorded.
BackupStatus formatBackupStatus(const BackupState& state, const BackupStateInputs& inputs,
                                const std::filesystem::path& settingsFile);

// vendaro-backup-sync --status [--json]: reads the state once, judges it and prints it.
// Returns the monitoring exit code for the text form; 0 for the JSON form whenever the
// document was written (its "state" says the rest), 3 when it could not be.
int runStatusCommand(bool json, const StatusThresholds& thresholds, std::FILE* out, SystemLog& log);

} // namespace vendaro
