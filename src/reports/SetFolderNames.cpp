#include "reports/SetFolderNames.h"

#include <uuid/uuid.h>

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
    uuid_t uuid;
    uuid_generate_random(uuid); // version 4, from the kernel's random source
    char text[UUID_STR_LEN];
    uuid_unparse_upper(uuid, text);
    return text;
}

bool isPlainName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace vendaro
