#include "reports/ReportManifest.h"

#include "base/AsciiText.h"

#include "files/FileChecks.h"
#include "net/ManifestFields.h"

#include <unordered_set>

namespace vendaro {

namespace {

using nlohmann::json;

std::optional<ReportManifest::File> decodeFile(const json& object) {
    if (!object.is_object())
        return std::nullopt;
    ReportManifest::File file;
    auto name = stringMember(object, "name");
    auto sha256 = stringMember(object, "sha256");
    const json* size = jsonMember(object, "size");
    if (!name || !sha256 || !size)
        return std::nullopt;
    const auto sizeValue = int64Value(*size);
    if (!sizeValue)
        return std::nullopt;
    // "rows" is optional: absent and null both mean no value, anything else must be an integer.
    if (const json* rows = jsonMember(object, "rows"); rows && !rows->is_null()) {
        file.rows = int64Value(*rows);
        if (!file.rows)
            return std::nullopt;
    }
    file.name = std::move(*name);
    file.size = *sizeValue;
    file.sha256 = std::move(*sha256);
    return file;
}

constexpr std::size_t kSetLength = 15;
constexpr std::size_t kSetHyphenPosition = 8;
constexpr std::string_view kReportSuffix = ".csv";

bool isValidSetName(std::string_view set) {
    if (set.size() != kSetLength || set[kSetHyphenPosition] != '-')
        return false;
    for (std::size_t i = 0; i < set.size(); ++i)
        if (i != kSetHyphenPosition && !isAsciiDigit(set[i]))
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
    const json* files = jsonMember(document, "files");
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
        if (!isServerFileName(file.name, kReportSuffix))
            return AppError::invalidReportManifest();
        if (!seen.insert(asciiLowercase(file.name)).second)
            return AppError::invalidReportManifest();
        if (!isSha256Hex(file.sha256))
            return AppError::invalidReportManifest();
        if (file.size <= 0)
            return AppError::invalidReportManifest();
    }
    return success();
}

} // namespace vendaro
