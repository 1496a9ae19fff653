#pragma once

#include "errors/Error.h"
#include "reports/ReportManifest.h"

#include <filesystem>
#include <optional>

namespace vendaro {

// What the report service is doing. Main queue only.
enum class ReportActivity { idle, syncing, generating };

// How a report run ended; exactly one per run.
class ReportOutcome {
public:
    enum class Kind { upToDate, downloaded, empty, failed };

    // directory: the one recorded for the set; it may no longer exist.
    static ReportOutcome upToDate(ReportManifest manifest, std::optional<std::filesystem::path> directory) {
        return ReportOutcome(Kind::upToDate, std::move(manifest), std::move(directory), std::nullopt);
    }
    static ReportOutcome downloaded(ReportManifest manifest, std::filesystem::path directory) {
        return ReportOutcome(Kind::downloaded, std::move(manifest), std::move(directory), std::nullopt);
    }
    static ReportOutcome empty(ReportManifest manifest) {
        return ReportOutcome(Kind::empty, std::move(manifest), std::nullopt, std::nullopt);
    }
    static ReportOutcome failed(Error error) { return ReportOutcome(Kind::failed, {}, std::nullopt, std::move(error)); }

    Kind kind() const { return kind_; }
    const ReportManifest& manifest() const { return manifest_; } // not for failed
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const Error& error() const { return *error_; } // failed only

    // The run's results could not be written to the settings (the run itself may have
    // succeeded): the menu and the next run do not know of them.
    const std::optional<Error>& recordFailure() const { return recordFailure_; }
    void setRecordFailure(Error error) { recordFailure_ = std::move(error); }

private:
    ReportOutcome(Kind kind, ReportManifest manifest, std::optional<std::filesystem::path> directory,
                  std::optional<Error> error)
        : kind_(kind), manifest_(std::move(manifest)), directory_(std::move(directory)), error_(std::move(error)) {}

    Kind kind_;
    ReportManifest manifest_;
    std::optional<std::filesystem::path> directory_;
    std::optional<Error> error_;
    std::optional<Error> recordFailure_;
};

} // namespace vendaro
