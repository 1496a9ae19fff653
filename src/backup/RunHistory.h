#pragma once

#include "base/Date.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vendaro {

// What the backup runs of this user came to: when the last one succeeded, how many failed
// since, and the size of the backup it installed or found in place. "lastCheck" in the
// settings is set by every run, failed or not, so it cannot answer "when did it last work".
//
// Kept in "runs.json" under $XDG_STATE_HOME/de.vendaro.Backup (folder 0700, file 0600) beside
// the verdicts, not in the settings: the settings keys are a stored format. The file:
//   {"lastSuccess": "2026-12-07T03:05:00.000Z", "lastFailure": null, "consecutiveFailures": 0,
//    "backup": {"path": "/…/vendaro_2026-12-07.sql.gz", "size": 123456}}
// A missing or unreadable file reads as "nothing recorded". Every write replaces the file
// atomically; writers are runs on a backup folder, which hold that folder's lock.
class RunHistory {
public:
    struct Record {
        std::optional<Date> lastSuccess;
        std::optional<Date> lastFailure;
        std::int64_t consecutiveFailures = 0;
        // The backup the last successful run left, with the size the server announced.
        std::optional<std::filesystem::path> backup;
        std::optional<std::int64_t> backupSize;
    };

    explicit RunHistory(std::filesystem::path file);

    // The process-wide instance over the current user's state file.
    static RunHistory& shared();
    static std::filesystem::path defaultFilePath();

    Record read() const;
    // A failed write is dropped: the settings still hold the run's results, and the next run
    // writes the whole record again.
    void recordSuccess(Date when, const std::filesystem::path& backup, std::int64_t size);
    void recordFailure(Date when);

    const std::filesystem::path& file() const { return file_; }

private:
    void write(const Record& record);

    std::filesystem::path file_;
};

} // namespace vendaro
