#include "desktop/InstanceLock.h"

#include "base/FileOps.h"
#include "base/XdgPaths.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <system_error>

namespace vendaro {

std::filesystem::path InstanceLock::defaultPath() {
    const std::string name = std::string(kProgramIdentifier) + ".lock";
    if (auto runtime = runtimeDirectory(); !runtime.empty())
        return runtime / name;
    return configHome() / kProgramIdentifier / name;
}

InstanceLock::InstanceLock(std::filesystem::path path) : path_(std::move(path)) {}

Result<InstanceLock::State> InstanceLock::tryAcquire() {
    if (fd_.valid())
        return State::acquired;

    // The config folder does not exist before the very first start; it is the user's alone.
    if (const auto parent = path_.parent_path(); !parent.empty()) {
        if (const std::error_code error = createPrivateDirectories(parent))
            return SystemError::fromErrorCode(error);
    }

    // Read-only is enough for flock and still works on a lock file someone made read-only.
    // 0600 whatever the umask, and never through a link at the name.
    UniqueFd fd = openPrivateFile(path_, O_RDONLY);
    if (!fd.valid())
        return SystemError::posix(errno);

    int result;
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EWOULDBLOCK)
            return State::heldByAnother;
        return SystemError::posix(errno);
    }
    fd_ = std::move(fd);
    return State::acquired;
}

} // namespace vendaro
