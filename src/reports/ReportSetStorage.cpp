#include "reports/ReportSetStorage.h"

#include "base/AsciiText.h"

#include "base/FileOps.h"
#include "base/NormalPath.h"
#include "base/TextEquality.h"
#include "files/FileChecks.h"
#include "reports/SetEviction.h"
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

// The system calls end a path at its first NUL, so a path holding one would name another file
// than the one every check here looked at.
bool hasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Directories are compared by their standardized paths: absolute (a relative path is taken from
// the current directory), lexically normal ("." and ".." components and repeated slashes
// resolved without asking the file system), without a trailing slash, and compared with
// textEquals so that precomposed and decomposed spellings of one name are equal.
std::string standardizedPath(const fs::path& path) {
    return normalPath(path).native();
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

// Deletes what the program put into an old set's directory and nothing else (SetEviction: only
// the names the record lists, only plain names, one regular file each, the directory only when
// nothing but ".DS_Store" is left). The record may lie in a former report folder, whose sets are
// cleaned up the same way. All of it relative to the directory as opened without following a
// link: a set directory that has become a link is someone else's and nothing is deleted
// through it (true).
bool deleteSetFiles(const ReportSetRecord& record) {
    const auto directory = recordDirectory(record.path);
    if (!directory || !fs::path(record.path).is_absolute())
        return false;
    const UniqueFd parent = openDirectory(directory->parent_path());
    if (!parent.valid())
        return false;
    return evictSetFolder(parent.get(), directory->filename().native(), record.files) == EvictionResult::foreign;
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
        if (shape[i] == '0' ? !isAsciiDigit(rest[i]) : rest[i] != shape[i])
            return false;
    rest.remove_prefix(shape.size());
    if (rest.empty())
        return true;
    if (rest.size() < 2 || !isAsciiDigit(rest[0]) || !isAsciiDigit(rest[1]))
        return false;
    rest.remove_prefix(2);
    if (rest.empty())
        return true;
    if (rest.front() != ' ')
        return false;
    rest.remove_prefix(1);
    const auto all = [&](auto predicate) { return std::all_of(rest.begin(), rest.end(), predicate); };
    const bool counter = (rest.size() == 1 || rest.size() == 2) && all(isAsciiDigit);
    const bool uuid = rest.size() == 8 && all([](char c) { return isAsciiDigit(c) || (c >= 'A' && c <= 'F'); });
    return counter || uuid;
}

// A program that was ended while it downloaded leaves its staging directory behind; when the
// server has moved on to another set, no later run prepares that one again. Only names this
// program makes are touched, and only real directories (a link of that name is left alone).
void removeStaleStaging(int folder) {
    for (const std::string& name : entryNamesAt(folder))
        if (isStagingName(name) && openDirectoryAt(folder, name).valid())
            removeTreeAt(folder, name);
}

// Flushes the data of every file of the set to disk: the set must not be recorded as installed
// while a power cut could still take its contents. Each file is made 0600 on the way.
std::optional<Error> syncFiles(const ReportManifest& manifest, int staging) {
    // Every file must be there, as a file of its own, before the set may appear in one step.
    for (const ReportManifest::File& file : manifest.files) {
        struct stat info {};
        if (::fstatat(staging, file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return SystemError::posix(errno);
        if (!S_ISREG(info.st_mode))
            return SystemError::posix(EINVAL);
        // Reports name buyers: the user's alone, whatever mode the download was written with.
        if ((info.st_mode & 07777) != 0600 && ::fchmodat(staging, file.name.c_str(), 0600, 0) != 0)
            return SystemError::posix(errno);
    }
    // One syncfs(2) for the whole set instead of an fsync per file: a set has hundreds of
    // small files, and each fsync waits for its own journal commit.
    if (::syncfs(staging) != 0)
        return SystemError::posix(errno);
    return std::nullopt;
}

std::optional<Error> syncDirectory(int directory) {
    if (::fsync(directory) != 0)
        return SystemError::posix(errno);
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
    if (createPrivateDirectories(reportFolder))
        return AppError::folder(reportFolder.string());
    const UniqueFd folder = openDirectory(reportFolder);
    if (!folder.valid())
        return AppError::folder(reportFolder.string());
    // A leftover of an interrupted run; a link someone put at this hidden name goes as a link,
    // its target untouched.
    const std::string name = staging.filename().native();
    removeTreeAt(folder.get(), name);
    removeStaleStaging(folder.get());
    if (createPrivateDirectoryAt(folder.get(), name))
        return AppError::folder(reportFolder.string());
    return success();
}

void discardStaging(const fs::path& staging) {
    // Only ever a staging directory: a hidden ".download" entry, never a tree of another kind.
    const std::string name = lastComponent(staging);
    if (hasNul(staging.native()) || name.size() <= 1 + kStagingSuffix.size() || name.front() != '.' ||
        !name.ends_with(kStagingSuffix))
        return;
    const UniqueFd folder = openDirectory(fs::path(standardizedPath(staging)).parent_path());
    if (folder.valid())
        removeTreeAt(folder.get(), name);
}

ReportOutcome installSet(const ReportManifest& manifest, const fs::path& staging, const fs::path& setDirectory,
                         int downloadedInto) {
    auto fail = [&](Error error) {
        discardStaging(staging);
        return ReportOutcome::failed(std::move(error));
    };
    if (hasNul(staging.native()) || hasNul(setDirectory.native()))
        return fail(SystemError::posix(EINVAL));
    for (const ReportManifest::File& file : manifest.files)
        if (!isPlainName(file.name))
            return fail(SystemError::posix(EINVAL));

    // Everything below is relative to the two folders as opened now, and no link at the staging
    // or the set's name is followed: a name someone swapped for a link fails the install.
    const fs::path stagingPath(standardizedPath(staging));
    const fs::path setPath(standardizedPath(setDirectory));
    const std::string stagingName = stagingPath.filename().native();
    const std::string setName = setPath.filename().native();
    const UniqueFd stagingParent = openDirectory(stagingPath.parent_path());
    const UniqueFd setParent = openDirectory(setPath.parent_path());
    if (!stagingParent.valid() || !setParent.valid())
        return fail(lastSystemError());
    const UniqueFd stagingFd = openDirectoryAt(stagingParent.get(), stagingName);
    if (!stagingFd.valid())
        return fail(lastSystemError());
    // Another folder moved to the staging name since the download holds files nobody checked:
    // it is not installed, and not deleted either (it is not the run's).
    if (!namesOpenFile(stagingParent.get(), stagingName, downloadedInto))
        return ReportOutcome::failed(SystemError::posix(ENOENT));

    if (auto failed = syncFiles(manifest, stagingFd.get()))
        return fail(std::move(*failed));
    // A new set appears in one step: the staging directory becomes the set's directory, so a
    // program ended at any moment leaves either no directory or the complete set, never half
    // of it. Without RENAME_NOREPLACE (EINVAL) the install fails: a plain rename could replace
    // what someone put at the name meanwhile.
    if (::renameat2(stagingParent.get(), stagingName.c_str(), setParent.get(), setName.c_str(), RENAME_NOREPLACE) ==
        0) {
        if (auto failed = syncDirectory(setParent.get()))
            return fail(std::move(*failed));
        return ReportOutcome::downloaded(manifest, setDirectory);
    }
    if (errno != EEXIST)
        return fail(lastSystemError());

    // Into a set's existing directory (a damaged set brought again) file by file: renameat
    // replaces a file of the same name in one step (a link there is replaced, not followed); a
    // directory there makes it fail (EISDIR) rather than being deleted with whatever the user
    // keeps in it. A link at the set's name is not the set's directory: ELOOP or ENOTDIR.
    const UniqueFd set = openDirectoryAt(setParent.get(), setName);
    if (!set.valid())
        return fail(lastSystemError());
    for (const ReportManifest::File& file : manifest.files)
        if (::renameat(stagingFd.get(), file.name.c_str(), set.get(), file.name.c_str()) != 0)
            return fail(lastSystemError());

    // The set counts as installed once recorded, so its entries must survive a power cut first.
    if (auto failed = syncDirectory(set.get()))
        return fail(std::move(*failed));
    if (auto failed = syncDirectory(setParent.get()))
        return fail(std::move(*failed));

    discardStaging(staging);
    return ReportOutcome::downloaded(manifest, setDirectory);
}

bool isForeignSetDirectory(const fs::path& directory) {
    return isSymlink(fs::path(standardizedPath(directory)));
}

std::error_code forgetSet(Settings& settings, const std::string& path) {
    std::vector<ReportSetRecord> records = reportSets(settings);
    const auto removed = std::erase_if(records, [&](const ReportSetRecord& stored) { return stored.path == path; });
    if (removed == 0)
        return {};
    return setReportSets(settings, records);
}

RememberedSet rememberSet(Settings& settings, const ReportSetRecord& record,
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
    // A list that cannot be stored fails the whole write: results written alongside would
    // announce a set the list does not hold.
    RememberedSet result;
    auto data = encodeRecords(records);
    if (!data) {
        result.writeError = std::make_error_code(std::errc::illegal_byte_sequence);
        return result;
    }
    result.writeError = settings.writeTogether([&] {
        if (writeAlongside)
            writeAlongside();
        settings.setObject(Settings::Keys::reportSets, std::move(*data));
    });
    if (result.writeError)
        return result;

    for (const ReportSetRecord& oldest : evicted) {
        // The same directory written another way (a report folder path with "//" or "/./") may
        // still hold a remembered set: then only the old record goes, not that set's files.
        const std::string directory = canonicalText(standardizedPath(oldest.path));
        const bool stillRecorded = std::any_of(records.begin(), records.end(), [&](const ReportSetRecord& kept) {
            return canonicalText(standardizedPath(kept.path)) == directory;
        });
        if (!stillRecorded && deleteSetFiles(oldest))
            result.foreignSets.push_back(oldest.path);
    }
    return result;
}

} // namespace vendaro
