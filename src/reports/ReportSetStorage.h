#pragma once

#include "net/Result.h"
#include "reports/ReportManifest.h"
#include "reports/ReportOutcome.h"
#include "reports/ReportSetRecord.h"

#include <filesystem>
#include <functional>
#include <optional>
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
// Removes whatever is at the staging path and creates it empty; AppError::folder(reportFolder).
Status prepareStaging(const std::filesystem::path& setDirectory, const std::filesystem::path& reportFolder);
void discardStaging(const std::filesystem::path& staging);
// Moves the verified files from staging into setDirectory with rename(2) (a file already at a
// name is replaced, a directory there fails the install) and syncs the directory; downloaded or
// failed. Names that are not plain file names fail with EINVAL before anything moves.
ReportOutcome installSet(const ReportManifest& manifest, const std::filesystem::path& staging,
                         const std::filesystem::path& setDirectory);
// Adds the record at the end (dropping one with the same path) and caps the list at 30,
// deleting the files of the oldest sets once the new list is stored: only the plain names a
// record lists, one file each, and its directory only when nothing but ".DS_Store" is left.
// writeAlongside makes further settings writes that go into the same file replacement as the
// list (one flush to disk instead of two). A failed settings write is returned, and then no file
// is deleted. Main queue only.
std::error_code rememberSet(Settings& settings, const ReportSetRecord& record,
                            const std::function<void()>& writeAlongside = {});

} // namespace vendaro
