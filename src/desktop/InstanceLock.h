#pragma once

#include "base/UniqueFd.h"
#include "errors/Result.h"

#include <filesystem>

namespace vendaro {

// The single running instance: an exclusive flock(2) on one file per user session, held until
// this object (normally: the process) ends. The kernel drops the lock when the process dies, so
// a crashed agent never blocks the next start. The descriptor is close-on-exec, so programs the
// agent starts (xdg-open, a file manager) do not carry the lock past its end.
//
// Plain POSIX; touches nothing but the lock file (never the settings). Used once at start-up,
// on the main thread.
class InstanceLock {
public:
    enum class State { acquired, heldByAnother };

    // $XDG_RUNTIME_DIR/de.vendaro.Backup.lock, else de.vendaro.Backup.lock in the program's
    // config folder ($XDG_CONFIG_HOME/de.vendaro.Backup/).
    static std::filesystem::path defaultPath();

    explicit InstanceLock(std::filesystem::path path = defaultPath());

    // acquired: this process is the only instance until this object goes away.
    // heldByAnother: another instance runs; the caller should end before touching anything.
    // An error means the lock file cannot be opened or locked at all (for example an
    // unwritable folder); the agent then runs on without the guarantee, since refusing to
    // start would leave the user without backups over a problem they cannot see.
    // Calling it again after acquiring answers acquired without opening a second descriptor.
    Result<State> tryAcquire();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

} // namespace vendaro
