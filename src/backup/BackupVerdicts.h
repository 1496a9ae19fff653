#pragma once

#include "backup/DumpCheck.h"
#include "base/Date.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vendaro {

// What the test of each downloaded backup found, by the backup's path, with the backup's
// creation time: which backups are readable, which is the newest readable one. Kept in a small
// state file of its own ("backups.json" under $XDG_STATE_HOME/de.vendaro.Backup, folder 0700,
// file 0600), not in the settings: losing it costs only the knowledge, and a missing or
// unreadable file means "not tested", never "damaged".
//
// The file:
//   {"backups": [{"path": "/…/vendaro_2026-12-07.sql.gz", "verdict": "damaged:truncated",
//                 "created": "2026-12-07T03:00:00.000Z"}, …]}
// with the verdicts of verdictCode(). Every read sees the file as it is now; every write
// replaces it atomically. Writers are runs on a backup folder, which hold that folder's lock.
// Main queue only.
class BackupVerdicts {
public:
    struct Entry {
        std::filesystem::path backup;
        DumpVerdict verdict;
        Date created;
    };

    explicit BackupVerdicts(std::filesystem::path file);

    // The process-wide instance over the current user's state file.
    static BackupVerdicts& shared();
    static std::filesystem::path defaultFilePath();

    // None: not tested (or the record is lost).
    std::optional<Entry> find(const std::filesystem::path& backup) const;
    // The readable backup created last, among those recorded.
    std::optional<Entry> newestReadable() const;
    std::vector<Entry> entries() const;

    // Replaces what was recorded for that path. A failed write is dropped: the next run
    // writes the whole list again.
    void record(const Entry& entry);
    void forget(const std::filesystem::path& backup);

    const std::filesystem::path& file() const { return file_; }

private:
    void write(const std::vector<Entry>& entries);

    std::filesystem::path file_;
};

} // namespace vendaro
