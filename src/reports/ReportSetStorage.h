#pragma once

#include "errors/Result.h"
#include "reports/ReportManifest.h"
#include "reports/ReportOutcome.h"
#include "reports/ReportSetRecord.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vendaro {

class Settings;

// Everything the report service does to the report folder. Synchronous file work, called
// from the report work queue; rememberSet alone runs on the main queue.

// The directory of the newest record of this set whose directory lies in reportFolder.
std::optional<std::filesystem::path> findInstalledSet(const std::vector<ReportSetRecord>& records, std::string_view set,
                                                      const std::filesystem::path& reportFolder);
// Every file present with its size and digest.
bool isSetComplete(const std::vector<ReportManifest::File>& files, const std::filesystem::path& directory);
// The first free candidate name (nothing on disk, no record names it), else the UUID fallback.
std::filesystem::path chooseSetDirectory(std::string_view set, const std::filesystem::path& reportFolder,
                                         const std::vector<ReportSetRecord>& records);
// reportFolder/.<set directory name>.download
std::filesystem::path stagingDirectory(const std::filesystem::path& setDirectory,
                                       const std::filesystem::path& reportFolder);
// Removes whatever is at the staging path (a link as a link) and creates it empty, 0700 and
// durable in the report folder; AppError::folder(reportFolder).
Status prepareStaging(const std::filesystem::path& setDirectory, const std::filesystem::path& reportFolder);
void discardStaging(const std::filesystem::path& staging);
// Renames staging to setDirectory in one step (renameat2 with RENAME_NOREPLACE; unsupported:
// the install fails), or, when the set's directory exists, moves the verified files into it one
// by one (a file already at a name is replaced, a directory there fails the install) and syncs
// the directory; downloaded or failed. Never through a link: a link at the staging or the set's
// name fails the install. Names that are not plain file names fail with EINVAL before anything
// moves. downloadedInto is the staging directory as the run opened it for the download: a
// directory at the staging name that is not that one fails the install (ENOENT) untouched.
ReportOutcome installSet(const ReportManifest& manifest, const std::filesystem::path& staging,
                         const std::filesystem::path& setDirectory, int downloadedInto);
// A set directory that has become a symbolic link is no longer the program's: it is never
// written into or deleted through.
bool isForeignSetDirectory(const std::filesystem::path& directory);
// Drops the records with exactly this path from the stored list; a failed write is returned.
// Main queue only.
std::error_code forgetSet(Settings& settings, const std::string& path);
// Adds the record at the end (dropping one with the same path) and caps the list at 30,
// deleting the files of the oldest sets once the new list is stored: only the plain names a
// record lists, one regular file each, and its directory only when nothing but ".DS_Store" is
// left. writeAlongside makes further settings writes that go into the same file replacement as
// the list (one flush to disk instead of two). Main queue only.
struct RememberedSet {
    // A failed settings write, EILSEQ for a list that cannot be encoded; then nothing is written
    // (writeAlongside's changes neither) and no file is deleted.
    std::error_code writeError;
    // Evicted sets whose directory had become a link (nothing deleted there), for the caller's log.
    std::vector<std::string> foreignSets;
};
RememberedSet rememberSet(Settings& settings, const ReportSetRecord& record,
                          const std::function<void()>& writeAlongside = {});

} // namespace vendaro
