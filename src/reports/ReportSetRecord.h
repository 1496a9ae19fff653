#pragma once

#include "settings/KeyValueStore.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vendaro {

class Settings;

// What the program remembers of a report set it installed.
struct ReportSetRecord {
    std::string set;
    std::string path;               // absolute directory, no trailing slash
    std::vector<std::string> files; // manifest order

    bool operator==(const ReportSetRecord&) const = default;
};

// The stored form: the UTF-8 bytes of one JSON array of {"set", "path", "files"} objects.
std::optional<Bytes> encodeRecords(const std::vector<ReportSetRecord>& records);
// Empty on any failure: the list decodes as a whole or not at all.
std::vector<ReportSetRecord> decodeRecords(const Bytes& data);

// The typed reader of the "reportSets" key (ReportSetStorage writes it). A value that does not
// decode reads as empty and stays stored until the next write replaces it. Main queue only.
std::vector<ReportSetRecord> reportSets(Settings& settings);
// A failed write of the settings is returned; a list that does not encode is not written and
// fails with EILSEQ.
std::error_code setReportSets(Settings& settings, const std::vector<ReportSetRecord>& records);

} // namespace vendaro
