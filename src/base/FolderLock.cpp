#include "base/FolderLock.h"

#include "base/FileOps.h"
#include "base/Hex.h"
#include "base/NormalPath.h"
#include "base/XdgPaths.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace vendaro {

namespace fs = std::filesystem;

namespace {

const char* kindName(FolderLock::Kind kind) {
    return kind == FolderLock::Kind::backup ? "backup" : "reports";
}

// The same folder spelled differently ("a/../a", a trailing slash, a symbolic link on the way)
// must give the same lock; a folder that does not exist yet is resolved as far as it exists.
std::string canonicalText(const fs::path& folder) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(folder, error);
    return normalPath(error ? folder : resolved).native();
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    return lowerHex(digest, length);
}

} // namespace

fs::path FolderLock::defaultDirectory() {
    return configHome() / kProgramIdentifier / "locks";
}

fs::path FolderLock::lockFile(const fs::path& lockDirectory, const fs::path& folder, Kind kind) {
    return lockDirectory / (std::string(kindName(kind)) + "-" + sha256Hex(canonicalText(folder)) + ".lock");
}

FolderLock FolderLock::acquire(const fs::path& lockDirectory, const fs::path& folder, Kind kind,
                               const std::function<void()>& onWait) {
    const Cancellation never;
    return *acquire(lockDirectory, folder, kind, never, onWait);
}

std::optional<FolderLock> FolderLock::acquire(const fs::path& lockDirectory, const fs::path& folder, Kind kind,
                                              const Cancellation& cancellation, const std::function<void()>& onWait) {
    if (createPrivateDirectories(lockDirectory))
        return FolderLock();
    // The file is never removed: unlinking it while another process waits on the old inode
    // would let a third one lock a new file beside it.
    UniqueFd fd = openPrivateFile(lockFile(lockDirectory, folder, kind), O_RDWR);
    if (!fd.valid())
        return FolderLock();
    int tried = 0;
    while ((tried = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (tried == 0)
        return FolderLock(std::move(fd));
    if (errno != EWOULDBLOCK)
        return FolderLock(); // e.g. ENOLCK on a file system without locks
    if (onWait)
        onWait();

    // flock(2) cannot be woken but by a signal: a thread of its own blocks in it, so that the
    // kernel queues this waiter as any other, and the caller stops waiting for that thread when
    // cancelled. A lock the thread gets after that is dropped at once; a thread still blocked
    // when the process ends goes with it.
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<UniqueFd> result; // set once the thread is through: held, or invalid
        bool abandoned = false;
    };
    auto wait = std::make_shared<Wait>();
    std::thread([wait, fd = std::move(fd)]() mutable {
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                fd.reset();
                break;
            }
        }
        std::lock_guard lock(wait->mutex);
        if (!wait->abandoned)
            wait->result = std::move(fd);
        wait->done.notify_all();
    }).detach();

    std::unique_lock lock(wait->mutex);
    while (!wait->result) {
        if (cancellation.isCancelled()) {
            wait->abandoned = true;
            return std::nullopt;
        }
        wait->done.wait_for(lock, kCancellationCheck);
    }
    UniqueFd held = std::move(*wait->result);
    return held.valid() ? FolderLock(std::move(held)) : FolderLock();
}

} // namespace vendaro
