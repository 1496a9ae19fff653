#pragma once

#include <cstdio>
#include <filesystem>
#include <vector>

namespace vendaro {

// The backups in a folder: regular files named "*.sql.gz" that are not hidden (a download in
// progress is), oldest first by modification time, which a run sets to the server's creation
// time.
std::vector<std::filesystem::path> backupsInFolder(const std::filesystem::path& folder);

// vendaro-backup-sync --verify: tests the gzip stream of every file named, or of every backup
// in the backup folder, and prints one German line each:
//   "vendaro_2026-12-07.sql.gz – 07.12.2026, 04:00 – 812,3 MB – lesbar, vollständig"
// Nothing is recorded. 0 when the newest of them (by modification time) is readable and every
// file named could be tested, else 1.
int runVerifyCommand(const std::vector<std::filesystem::path>& files, const std::filesystem::path& backupFolder,
                     std::FILE* out);

} // namespace vendaro
