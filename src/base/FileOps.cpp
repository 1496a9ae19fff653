#include "base/FileOps.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vendaro {

namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

} // namespace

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

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return std::move(text).str();
}

std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return lastError();
    // mkostemp creates 0600; settings are the user's own, so that is the mode to keep.
    std::error_code result;
    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0 && !result) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno != EINTR)
                result = lastError();
            continue;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (!result && ::fsync(fd) != 0)
        result = lastError();
    if (::close(fd) != 0 && !result)
        result = lastError();
    if (!result && ::rename(temporary.c_str(), path.c_str()) != 0)
        result = lastError();
    if (result) {
        ::unlink(temporary.c_str());
        return result;
    }
    syncPath(path.parent_path()); // makes the rename itself durable
    return {};
}

std::error_code setModificationTime(const std::filesystem::path& path, std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(secs.count());
    times[0].tv_nsec = static_cast<long>(nanos.count());
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        return lastError();
    return {};
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

} // namespace vendaro
