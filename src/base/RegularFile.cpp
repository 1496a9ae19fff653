/*
 * Reads a whole regular file through one descriptor: it opens and fstats the file, checks its type
 * and size, then reads until the stated size or end of file.
 */
#include "base/RegularFile.h"

#include "base/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vendaro {

RegularFileRead readRegularFile(const std::filesystem::path& path, std::size_t maxSize) {
    RegularFileRead result;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid() || ::fstat(fd.get(), &result.info) != 0) {
        result.error = {errno, std::generic_category()};
        return result;
    }
    if (!S_ISREG(result.info.st_mode)) {
        result.error = std::make_error_code(std::errc::invalid_argument);
        return result;
    }
    // The type check comes first, so st_size is a file length here; with maxSize 10, an 11-byte
    // file fails before any buffer is allocated.
    if (static_cast<std::size_t>(result.info.st_size) > maxSize) {
        result.error = std::make_error_code(std::errc::file_too_large);
        return result;
    }
    result.contents.resize(static_cast<std::size_t>(result.info.st_size));
    std::size_t done = 0;
    while (done < result.contents.size()) {
        // read may return fewer bytes than asked for, so each pass continues at offset done; EINTR
        // retries the same read.
        const ssize_t got = ::read(fd.get(), result.contents.data() + done, result.contents.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result.error = {errno, std::generic_category()};
            result.contents.clear();
            return result;
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    // A file that shrank ends the loop early at end of file: a stat of 100 bytes with 60 read
    // gives 60 bytes and no error.
    result.contents.resize(done);
    return result;
}

} // namespace vendaro
