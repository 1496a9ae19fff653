/*
 * Helpers for tests: a reference SHA-256 hex digest, per-byte upper-casing, deterministic byte
 * patterns, and the calling thread's read counter taken from /proc.
 */
#include "support/TestData.h"

#include <cctype>
#include <fstream>
#include <openssl/sha.h>

namespace vendaro::test {

std::string sha256Of(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 15]);
    }
    return text;
}

std::string upperCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string patternBytes(std::size_t count, char seed) {
    std::string data(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        data[i] = static_cast<char>(seed + static_cast<char>(i * 31 % 251));
    return data;
}

std::int64_t bytesReadByThisThread() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    std::int64_t value = 0;
    // Stops at the first key/value pair that fails to parse, so a missing file or a file without
    // rchar gives -1.
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

} // namespace vendaro::test
