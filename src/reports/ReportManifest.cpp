#include "reports/ReportManifest.h"

#include "net/FileChecks.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace vendaro {

namespace {

using nlohmann::json;

// Only a JSON integer in the signed 64-bit range: 1.0 and 1e3 are floats to the reader, and
// numbers beyond 64 bits arrive as floats too, so neither passes.
std::optional<std::int64_t> asInt64(const json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<ReportManifest::File> decodeFile(const json& object) {
    if (!object.is_object())
        return std::nullopt;
    ReportManifest::File file;
    auto name = stringMember(object, "name");
    auto sha256 = stringMember(object, "sha256");
    const json* size = member(object, "size");
    if (!name || !sha256 || !size)
        return std::nullopt;
    const auto sizeValue = asInt64(*size);
    if (!sizeValue)
        return std::nullopt;
    // "rows" is optional: absent and null both mean no value, anything else must be an integer.
    if (const json* rows = member(object, "rows"); rows && !rows->is_null()) {
        file.rows = asInt64(*rows);
        if (!file.rows)
            return std::nullopt;
    }
    file.name = std::move(*name);
    file.size = *sizeValue;
    file.sha256 = std::move(*sha256);
    return file;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '.' || c == '_' || c == '-';
}

bool isLowerHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

constexpr std::size_t kSetLength = 15;
constexpr std::size_t kSetHyphenPosition = 8;
constexpr std::string_view kReportSuffix = ".csv";
constexpr std::size_t kMaxNameLength = 200;
constexpr std::size_t kDigestLength = 64;

bool isValidSetName(std::string_view set) {
    if (set.size() != kSetLength || set[kSetHyphenPosition] != '-')
        return false;
    for (std::size_t i = 0; i < set.size(); ++i)
        if (i != kSetHyphenPosition && !isDigit(set[i]))
            return false;
    return true;
}

bool isValidFileName(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.front() == '_' || name.front() == '-')
        return false;
    for (char c : name)
        if (!isNameCharacter(c))
            return false;
    return name.ends_with(kReportSuffix) && name.size() <= kMaxNameLength;
}

bool isValidDigest(std::string_view sha256) {
    if (sha256.size() != kDigestLength)
        return false;
    for (char c : asciiLowercase(sha256))
        if (!isLowerHexDigit(c))
            return false;
    return true;
}

} // namespace

std::optional<ReportManifest> decodeManifest(std::string_view body) {
    // No exceptions: a body that is not JSON comes back as a discarded value.
    const json document = json::parse(body.begin(), body.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    auto set = stringMember(document, "set");
    auto created = stringMember(document, "created");
    const json* files = member(document, "files");
    if (!set || !created || !files || !files->is_array())
        return std::nullopt;
    ReportManifest manifest{std::move(*set), std::move(*created), {}};
    manifest.files.reserve(files->size());
    for (const json& element : *files) {
        auto file = decodeFile(element);
        if (!file)
            return std::nullopt; // one bad file spoils the whole manifest
        manifest.files.push_back(std::move(*file));
    }
    return manifest;
}

Status validate(const ReportManifest& manifest) {
    if (manifest.files.size() > kMaxReportFiles)
        return AppError::tooManyReportFiles(static_cast<std::int64_t>(manifest.files.size()),
                                            static_cast<std::int64_t>(kMaxReportFiles));
    // Byte checks stand for character checks: only ASCII can pass, and any other byte fails.
    if (!isValidSetName(manifest.set))
        return AppError::invalidReportManifest();
    std::unordered_set<std::string> seen; // lower-cased: a.csv and A.csv would be one file where case is ignored
    for (const ReportManifest::File& file : manifest.files) {
        if (!isValidFileName(file.name))
            return AppError::invalidReportManifest();
        if (!seen.insert(asciiLowercase(file.name)).second)
            return AppError::invalidReportManifest();
        if (!isValidDigest(file.sha256))
            return AppError::invalidReportManifest();
        if (file.size <= 0)
            return AppError::invalidReportManifest();
    }
    return success();
}

} // namespace vendaro
