/*
 * Reads JSON members strictly, giving none instead of converting a value of another type, and
 * checks the file names and SHA-256 digests a manifest announces, byte by byte against ASCII
 * rules.
 */
#include "net/ManifestFields.h"

#include "base/AsciiText.h"

#include <limits>

namespace vendaro {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxFileNameLength = 200;
constexpr std::size_t kDigestLength = 64;

bool isNameCharacter(char c) {
    return isAsciiAlphanumeric(c) || c == '.' || c == '_' || c == '-';
}

} // namespace

// The pointer points into object and stays valid only while object lives on unchanged.
const json* jsonMember(const json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const json& object, std::string_view key) {
    const json* value = jsonMember(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> int64Value(const json& value) {
    if (value.is_number_unsigned()) {
        // An unsigned value above the int64 maximum, such as 2^63, gives none instead of wrapping
        // to a negative number.
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> int64Member(const json& object, std::string_view key) {
    const json* value = jsonMember(object, key);
    return value ? int64Value(*value) : std::nullopt;
}

bool isServerFileName(std::string_view name, std::string_view suffix) {
    // The first character is tested before the loop, so an empty name or one such as "-a.json"
    // fails at once.
    if (name.empty() || name.front() == '.' || name.front() == '_' || name.front() == '-')
        return false;
    for (char c : name)
        if (!isNameCharacter(c))
            return false;
    return name.ends_with(suffix) && name.size() <= kMaxFileNameLength;
}

bool isSha256Hex(std::string_view digest) {
    if (digest.size() != kDigestLength)
        return false;
    // Lower-casing first lets a digest written in capitals pass the lower-case hex test, so both
    // cases are accepted.
    for (char c : asciiLowercase(digest))
        if (!isLowerHexDigit(c))
            return false;
    return true;
}

} // namespace vendaro
