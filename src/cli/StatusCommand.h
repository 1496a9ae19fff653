#pragma once

#include "backup/BackupVerdicts.h"
#include "base/Date.h"
#include "settings/Settings.h"

#include <cstdio>
#include <string>

namespace vendaro {

// The exit codes of monitoring plugins (Nagios, Icinga, Zabbix agents, systemd OnFailure).
enum class MonitoringState { ok = 0, warning = 1, critical = 2, unknown = 3 };

struct BackupStatus {
    MonitoringState state = MonitoringState::unknown;
    std::string text; // German, for a person: the verdict line first, then one line a fact
    std::string json; // one object, field names stable (below)
};

// The state as the program last recorded it, without asking the server:
//   unknown   nothing recorded for this user (the settings file is missing or unreadable)
//   critical  no readable backup: none recorded, or the newest is damaged and none was readable
//   warning   the newest backup is older than 26 hours, or damaged while an older one is readable
//   ok        otherwise (a backup not tested counts as readable: untested is not damaged)
//
// JSON fields: "state" ("ok", "warning", "critical", "unknown"), "exitCode", "summary",
// "newestBackup" {"file", "path", "created", "ageSeconds", "verdict" ("complete", "readable",
// "damaged", "untested"), "damage" (a DumpDamage code or null), "text"} or null,
// "newestReadableBackup" {"file", "path", "created", "ageSeconds"} or null, "stale",
// "lastReportSet" {"name", "created", "fileCount"} or null, "lastCheck", "lastError",
// "lastReportError". Dates are UTC, ISO 8601 with milliseconds; absent values are null.
BackupStatus backupStatus(Settings& settings, const BackupVerdicts& verdicts, Date now, bool stateRecorded);

// vendaro-backup-sync --status [--json]; returns the monitoring exit code.
int runStatusCommand(bool json, std::FILE* out, SystemLog& log);

} // namespace vendaro
