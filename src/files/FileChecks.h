#pragma once

#include "base/AsciiText.h"
#include "base/Hex.h"
#include "errors/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vendaro {

class FollowingDigest;

inline constexpr std::size_t kDigestChunkSize = 1048576;

// SHA-256 of a file as 64 lower-case hex digits, read in 1 MiB chunks so that memory stays
// at one chunk whatever the size. A file that cannot be opened, or a read that fails
// part-way, gives the platform's error.
Result<std::string> sha256Hex(const std::filesystem::path& file);

// The file's size in bytes; none for every problem.
std::optional<std::int64_t> fileSize(const std::filesystem::path& file);

// The check of a downloaded file against what its manifest announced: size first (the file
// is not read when it is wrong), then the digest, which may be announced in any case.
Status checkDownload(const std::filesystem::path& file, std::int64_t expectedSize, std::string_view expectedDigest);
// The same check with the digest taken by a reader that followed the file while it was
// written: only the tail is left to read.
Status checkDownload(const std::filesystem::path& file, std::int64_t expectedSize, std::string_view expectedDigest,
                     FollowingDigest& digest);

} // namespace vendaro
