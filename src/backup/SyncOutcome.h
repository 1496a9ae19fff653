#pragma once

#include "backup/DumpCheck.h"
#include "backup/Manifest.h"
#include "errors/Error.h"

#include <filesystem>
#include <optional>

namespace vendaro {

// How a backup run ended; exactly one per run, delivered on the main queue.
class SyncOutcome {
public:
    enum class Kind { upToDate, downloaded, failed };

    // The backup the manifest names is already in the backup folder, intact.
    static SyncOutcome upToDate(Manifest manifest) {
        return SyncOutcome(Kind::upToDate, std::move(manifest), {}, std::nullopt);
    }
    // Downloaded, verified and installed at location. verdict: what the test of its gzip stream
    // found; none when the test could not read the file (not tested). A damaged backup is
    // installed all the same: it is what the server published.
    static SyncOutcome downloaded(Manifest manifest, std::filesystem::path location,
                                  std::optional<DumpVerdict> verdict = std::nullopt) {
        SyncOutcome outcome(Kind::downloaded, std::move(manifest), std::move(location), std::nullopt);
        outcome.verdict_ = verdict;
        return outcome;
    }
    static SyncOutcome failed(Error error) { return SyncOutcome(Kind::failed, {}, {}, std::move(error)); }

    Kind kind() const { return kind_; }
    const Manifest& manifest() const { return manifest_; }                 // not for failed
    const std::filesystem::path& location() const { return location_; }    // downloaded only
    const Error& error() const { return *error_; }                         // failed only
    const std::optional<DumpVerdict>& verdict() const { return verdict_; } // downloaded only
    bool isDamaged() const { return verdict_ && !verdict_->readable(); }

    // The run's results could not be written to the settings (the run itself may have
    // succeeded): the menu and the next run do not know of them.
    const std::optional<Error>& recordFailure() const { return recordFailure_; }
    void setRecordFailure(Error error) { recordFailure_ = std::move(error); }

private:
    SyncOutcome(Kind kind, Manifest manifest, std::filesystem::path location, std::optional<Error> error)
        : kind_(kind), manifest_(std::move(manifest)), location_(std::move(location)), error_(std::move(error)) {}

    Kind kind_;
    Manifest manifest_;
    std::filesystem::path location_;
    std::optional<Error> error_;
    std::optional<Error> recordFailure_;
    std::optional<DumpVerdict> verdict_;
};

} // namespace vendaro
