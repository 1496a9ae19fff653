#include "files/FileChecks.h"

#include "base/OpenSslPointers.h"
#include "base/UniqueFd.h"
#include "files/FollowingDigest.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vendaro {

Result<std::string> sha256Hex(const std::filesystem::path& file) {
    const UniqueFd file_(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_.valid())
        return SystemError::posix(errno);
    const int fd = file_.get();

    DigestContextPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return SystemError::posix(ENOMEM);

    // Not cleared first: read() fills what is used, so a small file touches a few pages of it.
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(kDigestChunkSize);
    bool firstRead = true;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.get(), kDigestChunkSize);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return SystemError::posix(errno);
        }
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), chunk.get(), static_cast<std::size_t>(got));
        // Read-ahead advice pays only for a file longer than a chunk: a report file of a few
        // kilobytes is read whole by the first read, and the advice would be a wasted call.
        if (std::exchange(firstRead, false) && static_cast<std::size_t>(got) == kDigestChunkSize)
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return lowerHex(digest, length);
}

std::optional<std::int64_t> fileSize(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

Status checkDownload(const std::filesystem::path& file, std::int64_t expectedSize, std::string_view expectedDigest) {
    const auto size = fileSize(file);
    if (!size || *size != expectedSize)
        return AppError::sizeMismatch();
    auto digest = sha256Hex(file);
    if (!digest)
        return digest.error();
    if (digest.value() != asciiLowercase(expectedDigest))
        return AppError::hashMismatch();
    return success();
}

Status checkDownload(const std::filesystem::path& file, std::int64_t expectedSize, std::string_view expectedDigest,
                     FollowingDigest& following) {
    const auto size = fileSize(file);
    if (!size || *size != expectedSize)
        return AppError::sizeMismatch();
    auto digest = following.finish();
    if (!digest)
        return digest.error();
    if (digest.value() != asciiLowercase(expectedDigest))
        return AppError::hashMismatch();
    return success();
}

} // namespace vendaro
