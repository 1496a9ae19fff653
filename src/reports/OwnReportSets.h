#pragma once

#include "reports/ReportManifest.h"
#include "reports/ReportSetRecord.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendaro {

// Report sets that are in the report folder without a record: a set installed by a run that
// ended before it could record it, or every set after the list of sets ("reportSets") was lost
// with a damaged settings file. Synchronous file work for the report work queue.
//
// A set folder counts as the program's own only when all of these hold: it lies directly in the
// report folder and is a real directory (no link); its name is one the program gives set folders
// ("YYYY-MM-DD_hhmm", "YYYY-MM-DD_hhmmss", that with " 2" to " 99" or with the eight
// hex digits of the fallback); and it holds at least one entry, every entry a plain file with a
// name a report manifest accepts ("….csv"). A folder holding anything else is the user's.

// The set a folder name stands for: "YYYYMMDD-hhmmss", or "YYYYMMDD-hhmm" for the base name,
// which has no seconds. None for a name the program does not give set folders.
std::optional<std::string> setOfFolderName(std::string_view name);

// The folder under one of the set's names (in the order a new set tries them) that already holds
// every file of the manifest with its size and digest, and that no record of another set names.
std::optional<std::filesystem::path> findUnrecordedSet(const ReportManifest& manifest,
                                                       const std::filesystem::path& reportFolder,
                                                       const std::vector<ReportSetRecord>& records);

// Records for the program's own set folders that no record names, oldest first (by folder
// name, which begins with the set's date and time); each lists the folder's files.
std::vector<ReportSetRecord> findOwnSets(const std::filesystem::path& reportFolder,
                                         const std::vector<ReportSetRecord>& records);

} // namespace vendaro
