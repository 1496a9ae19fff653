#include "reports/SetFolderNames.h"

#include <array>
#include <cstdint>
#include <openssl/rand.h>
#include <random>

namespace vendaro {

namespace {

// set[from..to], inclusive. Validated names always hold these positions; anything shorter
// gives a shorter text instead of a read past its end.
std::string_view part(std::string_view set, std::size_t from, std::size_t to) {
    if (from >= set.size())
        return {};
    return set.substr(from, to - from + 1);
}

std::string nameWithSeconds(std::string_view set) {
    std::string name = folderBaseName(set);
    name += part(set, 13, 14);
    return name;
}

constexpr int kLastCounter = 99;
constexpr std::size_t kUuidPrefixLength = 8;

} // namespace

std::string folderBaseName(std::string_view set) {
    std::string name;
    name += part(set, 0, 3);
    name += '-';
    name += part(set, 4, 5);
    name += '-';
    name += part(set, 6, 7);
    name += '_';
    name += part(set, 9, 12);
    return name;
}

std::vector<std::string> folderNameCandidates(std::string_view set) {
    std::vector<std::string> names;
    names.reserve(kLastCounter + 1);
    names.push_back(folderBaseName(set));
    const std::string withSeconds = nameWithSeconds(set);
    names.push_back(withSeconds);
    // No " 1": the name with seconds is the first of its series.
    for (int n = 2; n <= kLastCounter; ++n)
        names.push_back(withSeconds + " " + std::to_string(n));
    return names;
}

std::string fallbackFolderName(std::string_view set, std::string_view uuidText) {
    std::string name = nameWithSeconds(set);
    name += ' ';
    name += uuidText.substr(0, kUuidPrefixLength);
    return name;
}

std::string randomUuidText() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // OpenSSL's generator failed (it practically never does): the kernel's will do.
        std::random_device device;
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(device() & 0xFFu);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0Fu) | 0x40u); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3Fu) | 0x80u); // RFC 4122 variant

    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace vendaro
