#pragma once

#include "base/Cancellation.h"
#include "base/UniqueFd.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace vendaro {

// An exclusive lock on a folder for the span of one run, honoured by every process of the
// user: the agent and the sync command started by cron take the same lock before they clean up
// or write in a backup or report folder, so neither sweeps away the other's hidden download.
//
// It is flock(2) on a file in a lock directory outside the folder (nothing hidden appears in
// the folder), named after the SHA-256 of the folder's canonical path and the kind of run: the
// backup and the report run of one folder do not wait for each other. The lock file is opened
// with O_CLOEXEC, so no child keeps the lock; the kernel drops it when the process ends, however
// it ends. Two locks taken in one process exclude each other as well (flock locks belong to the
// open file, not the process).
//
// acquire() blocks until the lock is free, or until its cancellation is switched on: call it on a
// work queue, never on the main queue. release() and destruction never block, on any queue.
class FolderLock {
public:
    enum class Kind { backup, reports };

    // $XDG_CONFIG_HOME/de.vendaro.Backup/locks (else ~/.config/...): beside the settings file,
    // which the agent and the command already have to agree on. $XDG_RUNTIME_DIR is not used:
    // cron starts the command without it, and two processes locking in different directories
    // would not exclude each other.
    static std::filesystem::path defaultDirectory();

    // <lockDirectory>/<kind>-<SHA-256 of the folder's canonical path, hex>.lock
    static std::filesystem::path lockFile(const std::filesystem::path& lockDirectory,
                                          const std::filesystem::path& folder, Kind kind);

    // Waits until nobody else holds the lock of this folder and kind, then holds it. Creates the
    // lock directory (0700) and the lock file (0600) when missing. When they cannot be created or
    // locked, returns at once with a lock that holds nothing: a run without the lock is better
    // than no run at all. onWait, when given, is called once before the wait when another
    // holds the lock (the sync command says that it waits), on the calling thread.
    static FolderLock acquire(const std::filesystem::path& lockDirectory, const std::filesystem::path& folder,
                              Kind kind, const std::function<void()>& onWait = {});

    // The same, but the wait ends soon after `cancellation` is switched on (within
    // kCancellationCheck): then none. The other holder may be a long command run; the owner of the
    // waiting queue must not wait for it when it quits.
    static std::optional<FolderLock> acquire(const std::filesystem::path& lockDirectory,
                                             const std::filesystem::path& folder, Kind kind,
                                             const Cancellation& cancellation,
                                             const std::function<void()>& onWait = {});
    static constexpr std::chrono::milliseconds kCancellationCheck{50};

    FolderLock() = default;

    bool held() const { return fd_.valid(); }
    void release() { fd_.reset(); }

private:
    explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

} // namespace vendaro
