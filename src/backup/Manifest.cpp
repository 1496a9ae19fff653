/*
 * Reads and checks the server's manifest in two separate steps: decode only pulls out the four
 * typed fields, and validate applies the content rules afterwards, so a manifest can decode and
 * still be rejected.
 */
#include "backup/Manifest.h"

#include "net/ManifestFields.h"

namespace vendaro {

namespace {

using nlohmann::json;

constexpr std::string_view kBackupSuffix = ".sql.gz";

} // namespace

std::optional<Manifest> Manifest::decode(std::string_view body) {
    // No exceptions: a body that is not JSON comes back as a discarded value.
    const json document = json::parse(body.begin(), body.end(), nullptr, false);
    // Valid JSON that is not an object, such as an array or a bare string, is refused here too.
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
    // decode accepts any size; here zero and negative sizes are refused.
    if (!isServerFileName(manifest.filename, kBackupSuffix) || !isSha256Hex(manifest.sha256) || manifest.size <= 0)
        return AppError::invalidManifest();
    return success();
}

} // namespace vendaro
