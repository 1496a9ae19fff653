#pragma once

#include "base/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vendaro {

// The whole file, or none when it cannot be opened.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// Writes contents to a fresh temporary file beside path, flushes it to disk and renames it
// over path, so that readers see the old file or the new one, never a part of either.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view contents);

// Flushes a file's data, or a directory's entries (after a rename), to disk.
std::error_code syncPath(const std::filesystem::path& path);

// Sets a file's modification time (and its access time to the same instant). A link at the path
// gets the time itself; its target is never touched.
std::error_code setModificationTime(const std::filesystem::path& path, std::chrono::system_clock::time_point time);
std::error_code setModificationTime(int fd, std::chrono::system_clock::time_point time);

// Removes a file or a whole tree; errors are dropped (clean-up steps ignore their own errors).
void removeQuietly(const std::filesystem::path& path);

// --- Private data and folders the program manages
//
// Backups and reports hold customers' personal data: what the program creates is the user's
// alone (files 0600, folders 0700), whatever the umask. Inside the folders it manages, names are
// resolved relative to an open directory and never through a symbolic link, so that an entry
// swapped for a link by someone else sharing the folder cannot redirect a write or a delete.
// The folder the user chose is opened as named (a link there is the user's own choice).

// Creates the folder and every missing parent 0700, each made durable in its parent (fsync of
// the parent) before the next one goes in, so that a file later installed inside cannot be lost
// with its folder by a power cut. Folders that exist keep their mode. Succeeds when the folder
// is there already; fails when something on the way is not a folder.
std::error_code createPrivateDirectories(const std::filesystem::path& path);

// mkdirat 0700 whatever the umask, then an fsync of dirFd. EEXIST when anything (a link
// included) has the name.
std::error_code createPrivateDirectoryAt(int dirFd, const std::string& name);

// Opens (and creates when missing) a file 0600 whatever the umask, never through a link at its
// name; a file of the user's with another mode is tightened. flags: O_RDONLY, O_RDWR, O_EXCL, ...
// Invalid with errno set on failure.
UniqueFd openPrivateFile(const std::filesystem::path& path, int flags);
UniqueFd openPrivateFileAt(int dirFd, const std::string& name, int flags);

// A folder opened for the *at() calls: openDirectory follows links on the way (the user's own
// path), openDirectoryAt refuses a link at the name (ELOOP, ENOTDIR). Invalid with errno set.
UniqueFd openDirectory(const std::filesystem::path& path);
UniqueFd openDirectoryAt(int dirFd, const std::string& name);

// A path to name inside the directory open as dirFd, for code that takes paths: the kernel
// resolves it through the descriptor, whatever is at the directory's own path by then.
std::filesystem::path pathThrough(int dirFd, const std::string& name);

// Whether name in dirFd (not followed) is the very file or folder open as fd: the same device
// and inode, so an entry swapped in between is told apart.
bool namesOpenFile(int dirFd, const std::string& name, int fd);

// Whether name in dirFd is a symbolic link (false when it is missing or cannot be looked at).
bool isSymlinkAt(int dirFd, const std::string& name);
bool isSymlink(const std::filesystem::path& path);

// The names in the folder, without "." and "..", in no particular order; none when it cannot
// be listed. dirFd stays the caller's (the listing reads a duplicate, from the start).
std::vector<std::string> entryNamesAt(int dirFd);

// Removes the entry: a file or a link is unlinked (never its target), a folder is emptied the same
// way and removed. Errors are dropped.
void removeTreeAt(int dirFd, const std::string& name);

// Unlinks the entry only when it is a regular file: a link, a folder or anything else stays.
// True when a file was removed.
bool removeRegularFileAt(int dirFd, const std::string& name);
bool removeRegularFile(const std::filesystem::path& path);

// Bytes an unprivileged process may still write on the folder's file system (statvfs), or none
// when that cannot be asked.
std::optional<std::int64_t> availableBytes(const std::filesystem::path& folder);

// What a download must leave free beside its announced size: room for the file system's own
// needs and for the other programs on the same disk.
inline constexpr std::int64_t kFreeSpaceMargin = std::int64_t{64} * 1024 * 1024;

// The bytes a download of `announced` needs (announced + kFreeSpaceMargin, saturating), and
// whether the folder has them; an unanswerable statvfs counts as enough (the write then fails
// on its own). available is what the folder has, 0 when unknown.
struct SpaceCheck {
    bool enough = true;
    std::int64_t required = 0;
    std::int64_t available = 0;
};
SpaceCheck checkFreeSpace(const std::filesystem::path& folder, std::int64_t announced);

} // namespace vendaro
