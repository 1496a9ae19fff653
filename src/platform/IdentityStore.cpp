#include "platform/IdentityStore.h"

#include "base/AsciiText.h"

#include "base/ProductIdentity.h"
#include "base/RegularFile.h"
#include "base/XdgPaths.h"
#include "platform/IdentityFile.h"
#include "platform/Syslog.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vendaro {

namespace {

// The extension in lower case ("PFX" as exported elsewhere counts as "pfx").
std::string extensionOf(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : asciiLowercase(std::string_view(name).substr(dot + 1));
}

bool hasIdentityExtension(const std::string& name) {
    const std::string extension = extensionOf(name);
    return extension == "p12" || extension == "pfx" || extension == "pem";
}

// What a file of the store turned out to be: an identity, or the reason it is skipped.
struct Parsed {
    std::optional<IdentityCandidate> candidate;
    IdentitySkip skip = IdentitySkip::unusable; // when there is no candidate
};

// Nobody is asked for a password here: a protected file is not usable, and says so.
Parsed parseIdentity(const std::string& name, const std::string& contents) {
    auto decoded =
        decodeIdentityFile(contents, extensionOf(name) == "pem" ? IdentityFileFormat::pem : IdentityFileFormat::pkcs12);
    if (!decoded) {
        const auto* error = std::get_if<AppError>(&decoded.error());
        const bool protectedKey = error && error->kind() == AppError::Kind::identityFile &&
                                  (error->identityFileProblem() == IdentityFileProblem::passwordUnavailable ||
                                   error->identityFileProblem() == IdentityFileProblem::wrongPassword);
        return {std::nullopt, protectedKey ? IdentitySkip::needsPassword : IdentitySkip::unusable};
    }
    IdentityCandidate candidate = std::move(decoded.value().candidate);
    candidate.identity.name = name;
    return {std::move(candidate), IdentitySkip::unusable};
}

// What tells a file apart from the one that stood at the same path before.
struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const FileKey&) const = default;
};

FileKey keyOf(const struct stat& info) {
    return {info.st_dev,
            info.st_ino,
            info.st_size,
            info.st_mode,
            info.st_uid,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

struct CachedFile {
    FileKey key;
    Parsed parsed;
};

// Folder -> file name -> what was parsed. Only the files present at the last call stay.
// Never destroyed: session threads may still ask while the process exits.
struct Cache {
    std::mutex mutex;
    std::map<std::string, std::map<std::string, CachedFile>> folders;
};

Cache& cache() {
    static Cache* const instance = new Cache;
    return *instance;
}

// ssh's rule for private keys: the user's own file, nobody else with any access. Checked on
// the descriptor that is read, so the verdict and the contents belong to the same file.
std::optional<IdentitySkip> ownershipProblem(const struct stat& info) {
    if (info.st_uid != ::geteuid())
        return IdentitySkip::foreignOwner;
    if ((info.st_mode & 077) != 0)
        return IdentitySkip::tooOpen;
    return std::nullopt;
}

// Reads one file through a descriptor, so that the key and the contents belong together.
// A FIFO or device named like an identity must not block the caller, and only regular files
// are read. fresh tells whether the verdict is new (not remembered).
std::optional<CachedFile> readIdentityFile(const std::filesystem::path& path, const std::string& name,
                                           const std::map<std::string, CachedFile>* previous, bool& fresh) {
    fresh = false;
    const RegularFileRead read = readRegularFile(path, kMaxIdentityFileSize);
    // Missing, unreadable or not a regular file (the status is empty when open failed).
    if (!S_ISREG(read.info.st_mode))
        return std::nullopt;
    const FileKey key = keyOf(read.info);
    if (previous) {
        if (auto it = previous->find(name); it != previous->end() && it->second.key == key)
            return it->second;
    }
    fresh = true;
    CachedFile result{key, {}};
    if (auto problem = ownershipProblem(read.info))
        result.parsed.skip = *problem; // not even parsed: such a file is not ours to use
    else if (!read.error)              // too large or unreadable: unusable
        result.parsed = parseIdentity(name, read.contents);
    return result;
}

const char* skipReason(IdentitySkip skip) {
    switch (skip) {
    case IdentitySkip::tooOpen:
        return "group or others have access (needs mode 0600)";
    case IdentitySkip::foreignOwner:
        return "owned by another user";
    case IdentitySkip::needsPassword:
        return "protected by a password";
    case IdentitySkip::unusable:
        return "not a usable identity";
    }
    return "unknown";
}

// The certificate in use ends within the warning period: one line a day and process, so that
// monitoring by log priority hears of it in time without a line for every hourly run.
void warnOfExpiry(const std::optional<ClientCertificate>& certificate, Date now, SystemLog& log) {
    if (!certificate || !certificate->expiresSoon(now))
        return;
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::int64_t>> warned;
    const auto day = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
    {
        std::lock_guard lock(mutex);
        if (!warned.emplace(certificate->name, day).second)
            return;
    }
    log.writeAt(SystemLog::Priority::warning, kLogPrefix + ("client certificate " + certificate->name + " expires " +
                                                            formatStoredDate(*certificate->notAfter)));
}

} // namespace

std::filesystem::path identityStoreFolder() {
    return dataHome() / kProgramIdentifier / "identities";
}

IdentityStoreContents readIdentityStore(const std::filesystem::path& folder, SystemLog& log) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (hasIdentityExtension(name))
            names.push_back(std::move(name));
    }
    // std::string compares as unsigned bytes: the store's order is the names' byte order.
    std::sort(names.begin(), names.end());

    Cache& cached = cache();
    std::lock_guard lock(cached.mutex);
    const std::string folderKey = folder.string();
    const auto previousIt = cached.folders.find(folderKey);
    const std::map<std::string, CachedFile>* previous =
        previousIt == cached.folders.end() ? nullptr : &previousIt->second;

    std::map<std::string, CachedFile> current;
    IdentityStoreContents contents;
    for (const auto& name : names) {
        bool fresh = false;
        auto file = readIdentityFile(folder / name, name, previous, fresh);
        if (!file)
            continue;
        if (file->parsed.candidate) {
            contents.candidates.push_back(*file->parsed.candidate);
        } else {
            contents.skipped.push_back({name, file->parsed.skip});
            // Once per state of the file: the store is read before every run and handshake.
            if (fresh && file->parsed.skip != IdentitySkip::unusable)
                log.writeAt(SystemLog::Priority::warning, kLogPrefix + ("identity file " + (folder / name).string() +
                                                                        " skipped: " + skipReason(file->parsed.skip)));
        }
        current.emplace(name, std::move(*file));
    }
    if (current.empty())
        cached.folders.erase(folderKey);
    else
        cached.folders[folderKey] = std::move(current);
    return contents;
}

std::vector<IdentityCandidate> loadIdentityCandidates(const std::filesystem::path& folder) {
    return readIdentityStore(folder, identityStoreLog()).candidates;
}

Result<ClientIdentity> clientIdentity(const std::filesystem::path& folder, Date now, SystemLog& log) {
    auto contents = readIdentityStore(folder, log);
    if (auto chosen = selectClientIdentity(contents.candidates, now)) {
        warnOfExpiry(clientCertificate(contents.candidates, now), now, log);
        return std::move(*chosen);
    }
    for (const auto& skipped : contents.skipped) {
        const std::string path = (folder / skipped.name).string();
        switch (skipped.reason) {
        case IdentitySkip::tooOpen:
            return AppError::identityTooOpen(path);
        case IdentitySkip::foreignOwner:
            return AppError::identityForeign(path);
        case IdentitySkip::needsPassword:
            return AppError::identityProtected(path);
        case IdentitySkip::unusable:
            break;
        }
    }
    // Said with its date, not as "missing": the file is there, its time is not.
    if (const auto certificate = clientCertificate(contents.candidates, now)) {
        if (certificate->validity == ClientCertificate::Validity::expired && certificate->notAfter)
            return AppError::identityOutdated(formatLocalDate(*certificate->notAfter, "%d.%m.%Y"));
        if (certificate->validity == ClientCertificate::Validity::notYetValid && certificate->notBefore)
            return AppError::identityNotYetValid(formatLocalDate(*certificate->notBefore, "%d.%m.%Y, %H:%M"));
    }
    return AppError::noIdentity();
}

Result<ClientIdentity> clientIdentity(const std::filesystem::path& folder, Date now) {
    return clientIdentity(folder, now, identityStoreLog());
}

SystemLog& identityStoreLog() {
    static Syslog* const log = new Syslog; // never destroyed: session threads may log at exit
    return *log;
}

} // namespace vendaro
