#pragma once

#include <cstdint>
#include <string>

namespace vendaro {

// The program's own failures, each with its fixed German message.
class AppError {
public:
    enum class Kind {
        http,
        folder,
        noIdentity,
        rateLimited,
        invalidManifest,
        invalidReportManifest,
        reportBusy,
        reportFailed,
        sizeMismatch,
        hashMismatch,
    };

    // status 0: the reply carried no HTTP status at all.
    static AppError http(std::int64_t status) { return AppError(Kind::http, status, {}); }
    static AppError folder(std::string path) { return AppError(Kind::folder, 0, std::move(path)); }
    static AppError noIdentity() { return AppError(Kind::noIdentity); }
    static AppError rateLimited() { return AppError(Kind::rateLimited); }
    static AppError invalidManifest() { return AppError(Kind::invalidManifest); }
    static AppError invalidReportManifest() { return AppError(Kind::invalidReportManifest); }
    static AppError reportBusy() { return AppError(Kind::reportBusy); }
    static AppError reportFailed() { return AppError(Kind::reportFailed); }
    static AppError sizeMismatch() { return AppError(Kind::sizeMismatch); }
    static AppError hashMismatch() { return AppError(Kind::hashMismatch); }

    Kind kind() const { return kind_; }
    std::int64_t status() const { return status_; }
    const std::string& path() const { return path_; }

    // The German message shown to the user; never empty.
    std::string errorDescription() const;
    // For the log: the case name with its payload, for example "http(503)".
    std::string debugDescription() const;

    bool operator==(const AppError&) const = default;

private:
    explicit AppError(Kind kind, std::int64_t status = 0, std::string path = {})
        : kind_(kind), status_(status), path_(std::move(path)) {}

    Kind kind_;
    std::int64_t status_;
    std::string path_;
};

} // namespace vendaro
