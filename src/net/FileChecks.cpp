/*
 * Checks a downloaded file against the size and SHA-256 digest the server gave. checkDownload
 * compares the size first and then the digest. It hashes the file with sha256Hex only when the
 * caller passed no digest computed while writing. A mismatch becomes an AppError, and a read
 * failure becomes the system's error.
 */
#include "net/FileChecks.h"

#include "base/UniqueFd.h"
#include "net/Sha256.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vendaro {

Result<std::string> sha256Hex(const std::filesystem::path& file) {
    const UniqueFd file_(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_.valid())
        return SystemError::posix(errno);
    const int fd = file_.get();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 digest;
    if (!digest.valid())
        return SystemError::posix(ENOMEM);
    // Not cleared first: read() fills what is used, so a small file touches a few pages of it.
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(kDigestChunkSize);
    for (;;) {
        // A read cut short by a signal is retried; 0 marks the end of the file.
        const ssize_t got = ::read(fd, chunk.get(), kDigestChunkSize);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return SystemError::posix(errno);
        }
        if (got == 0)
            break;
        digest.update(chunk.get(), static_cast<std::size_t>(got));
    }
    return digest.hex();
}

std::optional<std::int64_t> fileSize(const std::filesystem::path& file) {
    struct stat info {};
    // stat follows links; anything but a regular file, such as a directory, counts as having no
    // size.
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

Status checkDownload(const std::filesystem::path& file, std::int64_t expectedSize, std::string_view expectedDigest,
                     std::optional<std::string> writtenDigest) {
    const auto size = fileSize(file);
    // The cheap size check comes first, so a file of the wrong size is never hashed.
    if (!size || *size != expectedSize)
        return AppError::sizeMismatch();
    if (!writtenDigest) {
        auto digest = sha256Hex(file);
        if (!digest)
            return digest.error();
        writtenDigest = std::move(digest.value());
    }
    // Only the expected digest is folded to lowercase; the computed one is compared as it stands.
    if (*writtenDigest != asciiLowercase(expectedDigest))
        return AppError::hashMismatch();
    return success();
}

std::string asciiLowercase(std::string_view text) {
    // Only A to Z change, whatever the locale; all other bytes, UTF-8 included, stay as they are.
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace vendaro
