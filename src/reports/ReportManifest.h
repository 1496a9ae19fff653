#pragma once

#include "errors/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendaro {

// The server's description of a report set ("reports/manifest.json", and the reply of
// "reports/generate").
struct ReportManifest {
    struct File {
        std::string name;
        std::optional<std::int64_t> rows; // carried along, never interpreted
        std::int64_t size = 0;
        std::string sha256; // hex, either case

        bool operator==(const File&) const = default;
    };

    std::string set; // "YYYYMMDD-hhmmss" once validated
    std::string created;
    std::vector<File> files; // server order; may be empty

    bool operator==(const ReportManifest&) const = default;
};

// Strict JSON decoding; a missing required key, a wrong JSON type, a non-integral or
// out-of-range number, or a body that is not JSON gives none.
std::optional<ReportManifest> decodeManifest(std::string_view body);

// The most files a set may hold: a larger list is refused before any file is fetched, which
// bounds the run's time, its memory and the record in the settings.
inline constexpr std::size_t kMaxReportFiles = 10000;

// The number of files first (more than kMaxReportFiles: AppError::tooManyReportFiles), then the
// set name's form and each file's rules; the first failure gives AppError::invalidReportManifest.
Status validate(const ReportManifest& manifest);

} // namespace vendaro
