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
        insufficientSpace,
        tooManyReportFiles,
        // The identity store held files, but none that may be used; path names the first.
        identityTooOpen,   // others may read or write it
        identityForeign,   // it belongs to another user
        identityProtected, // it needs a password nobody is there to give
        // The store's certificates from the client CA are all outside their validity;
        // detail(): the date that rules it out, as the user reads it.
        identityOutdated,    // ended
        identityNotYetValid, // starts later
        // Bringing an identity file in (--import-identity).
        identityFile,          // identityFileProblem() says what is wrong with it
        identityExpired,       // detail(): the expiry date as the user reads it
        identityStore,         // path: the store folder; detail(): the system's reason
        settingsUnreadable,    // detail(): the system's reason
        folderNameNotStorable, // path: a report folder whose name is not UTF-8
    };

    // What keeps a file from serving as an identity.
    enum class IdentityFileProblem {
        notIdentityFile, // neither PEM nor PKCS#12, or no certificate in it
        noPrivateKey,
        keyMismatch, // no certificate in the file belongs to the key
        wrongPassword,
        passwordUnavailable, // protected, and nobody could be asked
        unreadable,          // PKCS#12 whose contents cannot be decrypted or read
    };

    static AppError http(std::int64_t status) { return AppError(Kind::http, status, {}); }
    // No usable HTTP reply at all (no status, or no body where one was due). Stored and logged
    // as http(0), as it always was, so run histories and status files read the same.
    static AppError invalidReply() { return http(0); }
    static AppError folder(std::string path) { return AppError(Kind::folder, 0, std::move(path)); }
    static AppError noIdentity() { return AppError(Kind::noIdentity); }
    static AppError rateLimited() { return AppError(Kind::rateLimited); }
    static AppError invalidManifest() { return AppError(Kind::invalidManifest); }
    static AppError invalidReportManifest() { return AppError(Kind::invalidReportManifest); }
    static AppError reportBusy() { return AppError(Kind::reportBusy); }
    static AppError reportFailed() { return AppError(Kind::reportFailed); }
    static AppError sizeMismatch() { return AppError(Kind::sizeMismatch); }
    static AppError hashMismatch() { return AppError(Kind::hashMismatch); }
    // The folder cannot hold a download: required = announced size + margin, both in bytes.
    static AppError insufficientSpace(std::string path, std::int64_t required, std::int64_t available) {
        AppError error(Kind::insufficientSpace, 0, std::move(path));
        error.required_ = required;
        error.available_ = available;
        return error;
    }
    // A report manifest listing count files, more than the limit a set may hold.
    static AppError tooManyReportFiles(std::int64_t count, std::int64_t limit) {
        AppError error(Kind::tooManyReportFiles);
        error.count_ = count;
        error.required_ = limit;
        return error;
    }
    static AppError identityTooOpen(std::string file) { return AppError(Kind::identityTooOpen, 0, std::move(file)); }
    static AppError identityForeign(std::string file) { return AppError(Kind::identityForeign, 0, std::move(file)); }
    static AppError identityProtected(std::string file) {
        return AppError(Kind::identityProtected, 0, std::move(file));
    }
    static AppError identityOutdated(std::string date) {
        AppError error(Kind::identityOutdated);
        error.detail_ = std::move(date);
        return error;
    }
    static AppError identityNotYetValid(std::string date) {
        AppError error(Kind::identityNotYetValid);
        error.detail_ = std::move(date);
        return error;
    }
    static AppError identityFile(IdentityFileProblem problem) {
        AppError error(Kind::identityFile);
        error.problem_ = problem;
        return error;
    }
    static AppError identityExpired(std::string date) {
        AppError error(Kind::identityExpired);
        error.detail_ = std::move(date);
        return error;
    }
    static AppError identityStore(std::string folder, std::string reason) {
        AppError error(Kind::identityStore, 0, std::move(folder));
        error.detail_ = std::move(reason);
        return error;
    }

    // The settings file is there but could not be read: a run stops before it acts on them.
    static AppError settingsUnreadable(std::string reason) {
        AppError error(Kind::settingsUnreadable);
        error.detail_ = std::move(reason);
        return error;
    }

    // The list of report sets holds UTF-8 text only: a set in this folder could not be recorded,
    // so it would never be found again or removed by the rotation.
    static AppError folderNameNotStorable(std::string path) {
        return AppError(Kind::folderNameNotStorable, 0, std::move(path));
    }

    Kind kind() const { return kind_; }
    std::int64_t status() const { return status_; }
    const std::string& path() const { return path_; }
    std::int64_t requiredBytes() const { return required_; }
    std::int64_t availableBytes() const { return available_; }
    std::int64_t fileCount() const { return count_; }
    std::int64_t fileLimit() const { return kind_ == Kind::tooManyReportFiles ? required_ : 0; }
    const std::string& detail() const { return detail_; }
    IdentityFileProblem identityFileProblem() const { return problem_; }

    // The German message shown to the user; never empty.
    std::string errorDescription() const;
    // For the log: the case name with its payload, for example "http(503)".
    std::string debugDescription() const;
    // The case name alone, for example "http": stored beside the message (errorKind), so it
    // never changes for a case.
    static const char* kindName(Kind kind);

    bool operator==(const AppError&) const = default;

private:
    explicit AppError(Kind kind, std::int64_t status = 0, std::string path = {})
        : kind_(kind), status_(status), path_(std::move(path)) {}

    Kind kind_;
    std::int64_t status_;
    std::string path_;
    std::int64_t required_ = 0;
    std::int64_t available_ = 0;
    std::int64_t count_ = 0;
    std::string detail_;
    IdentityFileProblem problem_ = IdentityFileProblem::notIdentityFile;
};

} // namespace vendaro
