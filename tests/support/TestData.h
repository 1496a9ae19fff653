#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vendaro::test {

// SHA-256 of the bytes, 64 lower-case hex digits, computed in one go as a reference.
std::string sha256Of(std::string_view data);
std::string upperCase(std::string text);
// count bytes of a repeating, not trivially compressible pattern.
std::string patternBytes(std::size_t count, char seed);

// Bytes the calling thread has read through read(2) so far (/proc/thread-self/io), -1 when
// unknown: tells whether a check read a file again.
std::int64_t bytesReadByThisThread();

} // namespace vendaro::test
