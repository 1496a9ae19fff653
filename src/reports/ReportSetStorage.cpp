#include "reports/ReportSetStorage.h"

#include "base/FileOps.h"
#include "base/TextEquality.h"
#include "net/FileChecks.h"
#include "reports/SetFolderNames.h"
#include "settings/Settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace vendaro {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecords = 30;
constexpr std::string_view kStagingSuffix = ".download";
constexpr std::string_view kFinderFile = ".DS_Store";

// The system calls end a path at its first NUL, so a path holding one would name another file
// than the one every check here looked at.
bool hasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// A name that stays inside the directory it is appended to and is no hidden entry: not empty,
// no "/", no NUL, no leading "." (which also rules out "." and "..").
bool isPlainName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos && !hasNul(name);
}

// Directories are compared by their standardized paths: absolute (a relative path is taken from
// the current directory), lexically normal ("." and ".." components and repeated slashes
// resolved without asking the file system), without a trailing slash, and compared with
// textEquals so that precomposed and decomposed spellings of one name are equal.
std::string standardizedPath(const fs::path& path) {
    fs::path absolute = path;
    if (!absolute.is_absolute()) {
        std::error_code ignored;
        absolute = fs::absolute(path, ignored);
    }
    std::string text = absolute.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The last component as written, a trailing slash ignored ("/a/b/" gives "b").
std::string lastComponent(const fs::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(text).filename().native();
}

// The standardized directory of a record, when its path names a directory of its own: none
// for a path whose last component is not a plain name ("/", "F/..", "F/.") or that holds a
// NUL and so could lead the system calls elsewhere.
std::optional<fs::path> recordDirectory(const std::string& path) {
    if (hasNul(path) || !isPlainName(lastComponent(path)))
        return std::nullopt;
    return fs::path(standardizedPath(path));
}

// Anything at the path, a dangling symbolic link included: a directory cannot be created there.
bool existsAnything(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

Error lastSystemError() {
    return SystemError::posix(errno);
}

// Deletes what the program put into an old set's directory and nothing else: only the names
// the record lists, only plain names, one file each (never a tree), and the directory itself
// only when it is empty but for the Finder's ".DS_Store" (rmdir never removes more). The
// record may lie in a former report folder, whose sets are cleaned up the same way.
void deleteSetFiles(const ReportSetRecord& record) {
    const auto directory = recordDirectory(record.path);
    if (!directory || !fs::path(record.path).is_absolute())
        return;
    for (const std::string& name : record.files)
        if (isPlainName(name))
            ::unlink((*directory / name).c_str());

    bool onlyFinderFile = true;
    std::error_code error;
    for (fs::directory_iterator it(*directory, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().native() != kFinderFile) {
            onlyFinderFile = false;
            break;
        }
    }
    // A listing that fails counts as empty; rmdir still refuses a directory that is not.
    if (onlyFinderFile) {
        ::unlink((*directory / kFinderFile).c_str());
        ::rmdir(directory->c_str());
    }
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "." + a name a set directory gets (folderNameCandidates, fallbackFolderName) + ".download":
// YYYY-MM-DD_hhmm, optionally followed by ss, optionally then by " " and a counter (2 to 99)
// or the eight upper-case hex digits of the fallback.
bool isStagingName(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kStagingSuffix))
        return false;
    std::string_view rest = name.substr(1, name.size() - 1 - kStagingSuffix.size());
    constexpr std::string_view shape = "0000-00-00_0000";
    if (rest.size() < shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? !isDigit(rest[i]) : rest[i] != shape[i])
            return false;
    rest.remove_prefix(shape.size());
    if (rest.empty())
        return true;
    if (rest.size() < 2 || !isDigit(rest[0]) || !isDigit(rest[1]))
        return false;
    rest.remove_prefix(2);
    if (rest.empty())
        return true;
    if (rest.front() != ' ')
        return false;
    rest.remove_prefix(1);
    const auto all = [&](auto predicate) { return std::all_of(rest.begin(), rest.end(), predicate); };
    const bool counter = (rest.size() == 1 || rest.size() == 2) && all(isDigit);
    const bool uuid = rest.size() == 8 && all([](char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); });
    return counter || uuid;
}

// A program that was ended while it downloaded leaves its staging directory behind; when the
// server has moved on to another set, no later run prepares that one again. Only names this
// program makes are touched.
void removeStaleStaging(const fs::path& reportFolder) {
    std::error_code error;
    for (fs::directory_iterator it(reportFolder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (isStagingName(it->path().filename().native()) && it->is_directory(ignored) && !it->is_symlink(ignored))
            removeQuietly(it->path());
    }
}

// Flushes the data of every file of the set to disk: the set must not be recorded as installed
// while a power cut could still take its contents.
std::optional<Error> syncFiles(const ReportManifest& manifest, const fs::path& directory) {
    // Every file must be there before the set may appear in one step.
    for (const ReportManifest::File& file : manifest.files) {
        struct stat info {};
        if (::stat((directory / file.name).c_str(), &info) != 0)
            return SystemError::posix(errno);
    }
    // One syncfs(2) for the whole set instead of an fsync per file: a set has hundreds of
    // small files, and each fsync waits for its own journal commit.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return SystemError::posix(errno);
    const int result = ::syncfs(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0)
        return SystemError::posix(error);
    return std::nullopt;
}

} // namespace

std::optional<fs::path> findInstalledSet(const std::vector<ReportSetRecord>& records, std::string_view set,
                                         const fs::path& reportFolder) {
    const std::string folder = standardizedPath(reportFolder);
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (!textEquals(it->set, set))
            continue;
        // Only a path naming a directory of its own counts: "F/.." is F's parent, no set in F.
        const auto directory = recordDirectory(it->path);
        if (directory && textEquals(directory->parent_path().native(), folder))
            return fs::path(it->path); // as stored: rememberSet matches records by that text
    }
    return std::nullopt;
}

bool isSetComplete(const std::vector<ReportManifest::File>& files, const fs::path& directory) {
    for (const ReportManifest::File& file : files) {
        if (!isPlainName(file.name))
            return false;
        if (!checkDownload(directory / file.name, file.size, file.sha256).ok())
            return false;
    }
    return true;
}

fs::path chooseSetDirectory(std::string_view set, const fs::path& reportFolder,
                            const std::vector<ReportSetRecord>& records) {
    // A directory that a record names stays reserved even when it is gone from disk, so that a
    // new set never takes over the name of a remembered one.
    std::unordered_set<std::string> recorded;
    for (const ReportSetRecord& record : records)
        recorded.insert(canonicalText(standardizedPath(record.path)));

    for (const std::string& name : folderNameCandidates(set)) {
        if (!isPlainName(name)) // only a set name that skipped validation gets here
            continue;
        fs::path candidate = reportFolder / name;
        if (!existsAnything(candidate) && !recorded.contains(canonicalText(standardizedPath(candidate))))
            return candidate;
    }
    std::string fallback = fallbackFolderName(set, randomUuidText());
    if (!isPlainName(fallback))
        fallback = randomUuidText();
    return reportFolder / fallback;
}

fs::path stagingDirectory(const fs::path& setDirectory, const fs::path& reportFolder) {
    return reportFolder / ("." + lastComponent(setDirectory) + std::string(kStagingSuffix));
}

Status prepareStaging(const fs::path& setDirectory, const fs::path& reportFolder) {
    const fs::path staging = stagingDirectory(setDirectory, reportFolder);
    if (hasNul(staging.native()))
        return AppError::folder(reportFolder.string());
    removeQuietly(staging); // a leftover of an interrupted run
    removeStaleStaging(reportFolder);
    std::error_code error;
    fs::create_directories(staging, error);
    if (error)
        return AppError::folder(reportFolder.string());
    return success();
}

void discardStaging(const fs::path& staging) {
    // Only ever a staging directory: a hidden ".download" entry, never a tree of another kind.
    const std::string name = lastComponent(staging);
    if (hasNul(staging.native()) || name.size() <= 1 + kStagingSuffix.size() || name.front() != '.' ||
        !name.ends_with(kStagingSuffix))
        return;
    removeQuietly(staging);
}

ReportOutcome installSet(const ReportManifest& manifest, const fs::path& staging, const fs::path& setDirectory) {
    auto fail = [&](Error error) {
        discardStaging(staging);
        return ReportOutcome::failed(std::move(error));
    };
    if (hasNul(staging.native()) || hasNul(setDirectory.native()))
        return fail(SystemError::posix(EINVAL));
    for (const ReportManifest::File& file : manifest.files)
        if (!isPlainName(file.name))
            return fail(SystemError::posix(EINVAL));

    if (auto failed = syncFiles(manifest, staging))
        return fail(std::move(*failed));
    // A new set appears in one step: the staging directory becomes the set's directory, so a
    // program ended at any moment leaves either no directory or the complete set, never half
    // of it. RENAME_NOREPLACE leaves a directory that appeared meanwhile to the file-by-file
    // way below.
    if (!existsAnything(setDirectory) &&
        ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, setDirectory.c_str(), RENAME_NOREPLACE) == 0) {
        if (const std::error_code synced = syncPath(fs::path(standardizedPath(setDirectory)).parent_path()))
            return fail(SystemError::fromErrorCode(synced));
        return ReportOutcome::downloaded(manifest, setDirectory);
    }

    std::error_code error;
    fs::create_directories(setDirectory, error);
    if (error)
        return fail(SystemError::fromErrorCode(error));

    // Into a set's existing directory (a damaged set brought again) file by file: rename(2)
    // replaces a file of the same name in one step; a directory there makes it fail (EISDIR)
    // rather than being deleted with whatever the user keeps in it.
    for (const ReportManifest::File& file : manifest.files) {
        const fs::path source = staging / file.name;
        const fs::path target = setDirectory / file.name;
        if (::rename(source.c_str(), target.c_str()) != 0)
            return fail(lastSystemError());
    }

    // The set counts as installed once recorded, so its entries must survive a power cut first.
    if (const std::error_code synced = syncPath(setDirectory))
        return fail(SystemError::fromErrorCode(synced));
    if (const std::error_code synced = syncPath(fs::path(standardizedPath(setDirectory)).parent_path()))
        return fail(SystemError::fromErrorCode(synced));

    discardStaging(staging);
    return ReportOutcome::downloaded(manifest, setDirectory);
}

std::error_code rememberSet(Settings& settings, const ReportSetRecord& record,
                            const std::function<void()>& writeAlongside) {
    std::vector<ReportSetRecord> records;
    for (ReportSetRecord& stored : reportSets(settings))
        if (!textEquals(stored.path, record.path)) // the text as stored, not standardized
            records.push_back(std::move(stored));
    records.push_back(record);

    std::vector<ReportSetRecord> evicted;
    while (records.size() > kMaxRecords) {
        evicted.push_back(std::move(records.front()));
        records.erase(records.begin());
    }
    // Stored before anything is deleted: a list that cannot be stored must not lose the files
    // of sets it still names, and an interruption in between leaves files without a record
    // rather than a record without files.
    auto data = encodeRecords(records);
    const std::error_code written = settings.writeTogether([&] {
        if (writeAlongside)
            writeAlongside();
        if (data)
            settings.setObject(Settings::Keys::reportSets, std::move(*data));
    });
    if (!data || written)
        return written;

    for (const ReportSetRecord& oldest : evicted) {
        // The same directory written another way (a report folder path with "//" or "/./") may
        // still hold a remembered set: then only the old record goes, not that set's files.
        const std::string directory = canonicalText(standardizedPath(oldest.path));
        const bool stillRecorded = std::any_of(records.begin(), records.end(), [&](const ReportSetRecord& kept) {
            return canonicalText(standardizedPath(kept.path)) == directory;
        });
        if (!stillRecorded)
            deleteSetFiles(oldest);
    }
    return {};
}

} // namespace vendaro
