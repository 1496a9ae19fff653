#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace vendaro {

// Which files of a backup folder are the program's own backups when the list of its downloads
// ("downloadedFiles") was lost with a damaged settings file, so that they return to the rotation
// of seven instead of staying for good.
//
// Conservative on purpose: a file counts only when its name has exactly the shape of the name
// the server gives its backups now (same length, a digit wherever that name has one, every
// other character the same: "vendaro_2026-12-05.sql.gz" beside "vendaro_2026-12-06.sql.gz"),
// and it is a plain file directly in the folder (no link, nothing hidden). A name without
// digits matches only itself. What the user names otherwise is never taken.

// name has the shape of serverName (both are plain file names).
bool hasBackupNameShape(std::string_view name, std::string_view serverName);

// The program's own backups in folder, oldest first (modification time, which the program sets
// to the backup's creation time, then name). Never fails: an unreadable folder gives none.
std::vector<std::filesystem::path> findOwnBackups(const std::filesystem::path& folder, std::string_view serverName);

} // namespace vendaro
