#include "backup/Manifest.h"

#include "net/FileChecks.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace vendaro {

namespace {

using nlohmann::json;

// Only a JSON integer in the signed 64-bit range: 1.0 and 1e3 are floats to the reader, and
// numbers beyond 64 bits arrive as floats too, so neither passes.
std::optional<std::int64_t> int64Member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::string> stringMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool isLowerHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

constexpr std::string_view kBackupSuffix = ".sql.gz";
constexpr std::size_t kMaxFilenameLength = 200;
constexpr std::size_t kDigestLength = 64;

} // namespace

std::optional<Manifest> Manifest::decode(std::string_view body) {
    // No exceptions: a body that is not JSON comes back as a discarded value.
    const json document = json::parse(body.begin(), body.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    auto filename = stringMember(document, "filename");
    auto sha256 = stringMember(document, "sha256");
    const auto size = int64Member(document, "size");
    auto created = stringMember(document, "created");
    if (!filename || !sha256 || !size || !created)
        return std::nullopt;
    return Manifest{std::move(*filename), std::move(*sha256), *size, std::move(*created)};
}

Status validate(const Manifest& manifest) {
    // Byte checks stand for character checks: rule 3 admits only ASCII, so any other byte fails
    // whichever rule sees it first, and all rules fail the same way.
    const std::string_view name = manifest.filename;
    if (name.empty())
        return AppError::invalidManifest();
    if (name.front() == '.' || name.front() == '_' || name.front() == '-')
        return AppError::invalidManifest();
    for (char c : name)
        if (!isNameCharacter(c))
            return AppError::invalidManifest();
    if (!name.ends_with(kBackupSuffix))
        return AppError::invalidManifest();
    if (name.size() > kMaxFilenameLength)
        return AppError::invalidManifest();

    const std::string digest = asciiLowercase(manifest.sha256);
    if (digest.size() != kDigestLength)
        return AppError::invalidManifest();
    for (char c : digest)
        if (!isLowerHexDigit(c))
            return AppError::invalidManifest();

    if (manifest.size <= 0)
        return AppError::invalidManifest();
    return success();
}

} // namespace vendaro
