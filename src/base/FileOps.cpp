/*
 * Wraps POSIX calls for the program's file work: atomic and durable writes, private files and
 * folders (0600 and 0700), link-refusing opens, listing and removal, modification times and
 * free-space checks. Failures come back as a std::error_code taken from errno, or as an invalid
 * UniqueFd with errno set. Most helpers take an open directory descriptor and one entry name,
 * screened by isEntryName, so each step stays inside that directory even if a path component is
 * swapped for a link meanwhile. The path-taking forms open the parent directory and call their *at
 * counterparts.
 */
#include "base/FileOps.h"

#include "base/WriteAll.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace vendaro {

namespace {

// Reads errno as it stands, so it must be called right after the failing call, before anything
// else can overwrite errno.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

} // namespace

// Opens read-only and fsyncs, which also works on a directory; only open and fsync errors are
// reported, a close error is dropped.
std::error_code syncPath(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    std::error_code result;
    if (::fsync(fd) != 0)
        result = lastError();
    ::close(fd);
    return result;
}

// Plain read(2) rather than a stream: the first stream of a process sets up the C++ locale,
// half a megabyte of libstdc++ touched for a few small files.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    std::string text;
    char chunk[16 * 1024];
    // Reads until read returns 0; a read interrupted by a signal (EINTR) is retried, and any other
    // error gives none rather than a partial text.
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got == 0)
            return text;
        if (got > 0)
            text.append(chunk, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            return std::nullopt;
    }
}

std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    // The temporary sits in the target's own folder, so the rename stays on one file system and
    // replaces the target in one step; for "settings.json" it is ".settings.json.XXXXXX", the Xs
    // filled in by mkostemp.
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return lastError();
    // mkostemp creates 0600; settings are the user's own, so that is the mode to keep.
    std::error_code result = writeAll(fd, contents);
    // Order matters: write, fsync, close, then rename, so the name never points at a file whose
    // contents are not yet on disk; each step runs only if the earlier ones succeeded.
    if (!result && ::fsync(fd) != 0)
        result = lastError();
    if (::close(fd) != 0 && !result)
        result = lastError();
    if (!result && ::rename(temporary.c_str(), path.c_str()) != 0)
        result = lastError();
    // On any failure the temporary is removed and the target is left as it was.
    if (result) {
        ::unlink(temporary.c_str());
        return result;
    }
    // Its error is ignored: the new contents are already in place under the target name.
    syncPath(path.parent_path()); // makes the rename itself durable
    return {};
}

namespace {

// Floor rather than truncation keeps tv_nsec non-negative before 1970: -1.5 s gives tv_sec -2 and
// tv_nsec 500000000. Access and modification times get the same value.
void toTimespecs(std::chrono::system_clock::time_point time, timespec (&times)[2]) {
    const auto since = time.time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    times[0].tv_sec = static_cast<time_t>(secs.count());
    times[0].tv_nsec = static_cast<long>(nanos.count());
    times[1] = times[0];
}

} // namespace

std::error_code setModificationTime(const std::filesystem::path& path, std::chrono::system_clock::time_point time) {
    timespec times[2];
    toTimespecs(time, times);
    // With AT_SYMLINK_NOFOLLOW a link gets its own time changed, not its target's.
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    return {};
}

std::error_code setModificationTime(int fd, std::chrono::system_clock::time_point time) {
    timespec times[2];
    toTimespecs(time, times);
    if (::futimens(fd, times) != 0)
        return lastError();
    return {};
}

// Removes a file or a whole tree; a missing path or any error is ignored.
void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;

// An empty name or one with "/" would leave the directory it is resolved in.
bool isEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

// Returns EEXIST when the name is already taken, which createPrivateDirectories accepts. The fsync
// of the parent makes the new entry itself durable.
std::error_code createPrivateDirectoryAt(int dirFd, const std::string& name) {
    if (!isEntryName(name))
        return std::make_error_code(std::errc::invalid_argument);
    if (::mkdirat(dirFd, name.c_str(), kPrivateFolder) != 0)
        return lastError();
    // The umask may have taken bits the owner needs; the folder is fresh, so nobody else has it open.
    if (::fchmodat(dirFd, name.c_str(), kPrivateFolder, 0) != 0)
        return lastError();
    if (::fsync(dirFd) != 0)
        return lastError();
    return {};
}

std::error_code createPrivateDirectories(const std::filesystem::path& path) {
    std::error_code error;
    // Normalising resolves "." and ".." in the text before the walk, so each remaining component
    // is a plain name for the *at calls.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
    if (error)
        return error;
    // The missing components, innermost first, below the deepest one that exists.
    std::vector<std::string> missing;
    std::filesystem::path existing = absolute;
    // Walks upward until a component exists: for /a/b/c with only /a present, missing becomes
    // {"c", "b"} and existing becomes /a.
    while (true) {
        std::string name = existing.filename().native();
        if (name.empty() && existing.has_relative_path()) { // a trailing slash
            existing = existing.parent_path();
            continue;
        }
        struct stat info {};
        if (::stat(existing.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return std::make_error_code(std::errc::not_a_directory);
            break;
        }
        // Any error other than "not found", or a failure at the root, ends the walk with that
        // error.
        if (errno != ENOENT || !existing.has_relative_path())
            return lastError();
        missing.push_back(std::move(name));
        existing = existing.parent_path();
    }
    UniqueFd parent = openDirectory(existing);
    if (!parent.valid())
        return lastError();
    // Creates outermost first, opening each new folder through its parent's descriptor with
    // O_NOFOLLOW; if the existing entry is no folder, openDirectoryAt fails and that error is
    // returned.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (auto created = createPrivateDirectoryAt(parent.get(), *it);
            created && created != std::errc::file_exists) // another process was quicker: fine if a folder
            return created;
        UniqueFd next = openDirectoryAt(parent.get(), *it);
        if (!next.valid())
            return lastError();
        parent = std::move(next);
    }
    return {};
}

UniqueFd openPrivateFileAt(int dirFd, const std::string& name, int flags) {
    // errno is set so callers that read errno after an invalid UniqueFd see the cause.
    if (!isEntryName(name)) {
        errno = EINVAL;
        return UniqueFd();
    }
    // O_NOFOLLOW refuses a link as the last component; the 0600 mode applies only when the file is
    // created here.
    UniqueFd fd(::openat(dirFd, name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kPrivateFile));
    if (!fd.valid())
        return fd;
    struct stat info {};
    // An existing file of this user with other permission bits is narrowed to 0600; files of other
    // owners are left as they are, and an fchmod failure is ignored.
    if (::fstat(fd.get(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != kPrivateFile)
        ::fchmod(fd.get(), kPrivateFile);
    return fd;
}

UniqueFd openPrivateFile(const std::filesystem::path& path, int flags) {
    std::filesystem::path parent = path.parent_path();
    UniqueFd directory = openDirectory(parent.empty() ? std::filesystem::path(".") : parent);
    if (!directory.valid())
        return directory;
    return openPrivateFileAt(directory.get(), path.filename().native(), flags);
}

UniqueFd openDirectory(const std::filesystem::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd openDirectoryAt(int dirFd, const std::string& name) {
    if (!isEntryName(name)) {
        errno = EINVAL;
        return UniqueFd();
    }
    return UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A path that reaches name through the open descriptor; it only resolves while dirFd stays open.
std::filesystem::path pathThrough(int dirFd, const std::string& name) {
    return std::filesystem::path("/proc/self/fd") / std::to_string(dirFd) / name;
}

// True only when name still denotes the very file behind fd (same device and inode); a failed stat
// gives false.
bool namesOpenFile(int dirFd, const std::string& name, int fd) {
    struct stat named {};
    struct stat opened {};
    return ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

bool isSymlinkAt(int dirFd, const std::string& name) {
    struct stat info {};
    return ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

bool isSymlink(const std::filesystem::path& path) {
    return isSymlinkAt(AT_FDCWD, path.native());
}

// Skips "." and "..". A failure gives an empty list, the same as an empty folder.
std::vector<std::string> entryNamesAt(int dirFd) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor over: hand it a duplicate and keep ours for the *at() calls.
    const int duplicate = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return names;
    DIR* listing = ::fdopendir(duplicate);
    if (listing == nullptr) {
        ::close(duplicate); // not taken over when fdopendir fails
        return names;
    }
    ::rewinddir(listing); // the duplicate shares the offset of an earlier listing
    while (const dirent* entry = ::readdir(listing))
        if (isEntryName(entry->d_name))
            names.emplace_back(entry->d_name);
    ::closedir(listing);
    return names;
}

void removeTreeAt(int dirFd, const std::string& name) {
    if (!isEntryName(name))
        return;
    // unlinkat on a directory fails with EISDIR or EPERM, depending on the system; only those lead
    // into the directory, and any other error ends here.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM))
        return; // a file or a link is gone; a missing name needs nothing
    // Opened with O_NOFOLLOW, so the recursion never leaves the tree through a link.
    UniqueFd directory = openDirectoryAt(dirFd, name);
    if (!directory.valid())
        return;
    for (const std::string& entry : entryNamesAt(directory.get()))
        removeTreeAt(directory.get(), entry);
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

// Only a regular file is removed; a link, a folder or a missing name gives false.
bool removeRegularFileAt(int dirFd, const std::string& name) {
    struct stat info {};
    if (!isEntryName(name) || ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return false;
    return ::unlinkat(dirFd, name.c_str(), 0) == 0;
}

bool removeRegularFile(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    UniqueFd directory = openDirectory(parent.empty() ? std::filesystem::path(".") : parent);
    return directory.valid() && removeRegularFileAt(directory.get(), path.filename().native());
}

// f_bavail counts the blocks an unprivileged user may use; the product is capped at INT64_MAX
// instead of overflowing, and a block size of 0 counts as 1.
std::optional<std::int64_t> availableBytes(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t blockSize = info.f_frsize > 0 ? info.f_frsize : 1;
    if (info.f_bavail > most / blockSize)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(info.f_bavail * blockSize);
}

SpaceCheck checkFreeSpace(const std::filesystem::path& folder, std::int64_t announced) {
    SpaceCheck check;
    // A negative announcement counts as 0: announcing 0 requires just kFreeSpaceMargin, and one
    // within the margin of INT64_MAX saturates at INT64_MAX.
    check.required = announced > std::numeric_limits<std::int64_t>::max() - kFreeSpaceMargin
                         ? std::numeric_limits<std::int64_t>::max()
                         : std::max<std::int64_t>(announced, 0) + kFreeSpaceMargin;
    // If statvfs fails, available and enough keep the values SpaceCheck starts with.
    if (const auto available = availableBytes(folder)) {
        check.available = *available;
        check.enough = *available >= check.required;
    }
    return check;
}

} // namespace vendaro
