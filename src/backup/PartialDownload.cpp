/*
 * Handles resumable downloads. The bytes received so far go to a hidden ".<name>.download" file
 * beside the destination, and a hidden ".<name>.download.resume" text file binds them to the
 * manifest's filename and size, the sha256, the server's validator and the start time.
 * writePartialBinding writes that file through a ".new" temporary, fsync and rename. keptPart
 * reads it back and offers a resume offset only when every field still matches and the part is
 * plausible. discardPartial removes both files, and isPartialName recognises all three hidden
 * names.
 */
#include "backup/PartialDownload.h"

#include "base/AsciiText.h"

#include "base/FileOps.h"
#include "base/UniqueFd.h"
#include "base/WriteAll.h"
#include "net/ManifestFields.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vendaro {

namespace {

constexpr std::string_view kBackupSuffix = ".sql.gz";
constexpr std::string_view kPartSuffix = ".download";
constexpr std::string_view kBindingSuffix = ".download.resume";
constexpr std::string_view kTemporarySuffix = ".download.resume.new";
constexpr std::string_view kFormatLine = "vendaro-partial-download 1";

std::error_code lastError() {
    // errno must be read at once, before any later call can overwrite it.
    return {errno, std::generic_category()};
}

// A partial file belongs to a backup the server named, so the server's name rule holds for it.
bool isBackupName(std::string_view name) {
    return isServerFileName(name, kBackupSuffix);
}

bool isValidatorText(std::string_view value) {
    // 1 to 256 printable ASCII characters: a validator can never hold a newline that would break
    // the line format.
    return !value.empty() && value.size() <= 256 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

template <class Number> std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects empty text, trailing characters ("12x") and values out of range.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

} // namespace

std::filesystem::path partialFileFor(const std::filesystem::path& destination) {
    // "/b/vendaro_2026-12-06.sql.gz" gives "/b/.vendaro_2026-12-06.sql.gz.download".
    return destination.parent_path() / ("." + destination.filename().string() + std::string(kPartSuffix));
}

std::filesystem::path partialBindingFor(const std::filesystem::path& destination) {
    return destination.parent_path() / ("." + destination.filename().string() + std::string(kBindingSuffix));
}

bool isPartialName(std::string_view name) {
    if (name.empty() || name[0] != '.')
        return false;
    name.remove_prefix(1);
    // The three suffixes have different endings, so at most one matches, and what precedes it must
    // still pass as a backup name.
    for (const std::string_view suffix : {kTemporarySuffix, kBindingSuffix, kPartSuffix})
        if (name.ends_with(suffix))
            return isBackupName(name.substr(0, name.size() - suffix.size()));
    return false;
}

std::string encodePartialBinding(const PartialBinding& binding) {
    // Only whole seconds are stored, so the decoded start can be up to a second earlier than the
    // real one.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(binding.started.time_since_epoch()).count();
    return std::string(kFormatLine) + "\nfilename " + binding.filename + "\nsize " + std::to_string(binding.size) +
           "\nsha256 " + binding.sha256 + "\nvalidator " + binding.validator + "\nstarted " + std::to_string(seconds) +
           "\n";
}

std::optional<PartialBinding> decodePartialBinding(std::string_view text) {
    // Exactly the lines encode writes, in its order: anything else is a damaged file.
    constexpr std::string_view keys[] = {"filename ", "size ", "sha256 ", "validator ", "started "};
    std::string_view values[5];
    // The format line must be followed directly by a newline: "vendaro-partial-download 10" is
    // refused.
    if (!text.starts_with(kFormatLine) || text.substr(kFormatLine.size(), 1) != "\n")
        return std::nullopt;
    text.remove_prefix(kFormatLine.size() + 1);
    for (std::size_t index = 0; index < 5; ++index) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos || !text.starts_with(keys[index]))
            return std::nullopt;
        // The value is the rest of the line after its key and may be empty; the checks below
        // refuse empty values where they matter.
        values[index] = text.substr(keys[index].size(), end - keys[index].size());
        text.remove_prefix(end + 1);
    }
    // Anything after the fifth line, even one blank line, makes the file damaged.
    if (!text.empty())
        return std::nullopt;
    const auto size = parseNumber<std::int64_t>(values[1]);
    const auto started = parseNumber<std::int64_t>(values[4]);
    // The hash must be exactly 64 lowercase hex digits, so a binding written with an upper-case
    // hash never decodes.
    if (!isBackupName(values[0]) || !size || *size <= 0 || values[2].size() != 64 ||
        !std::all_of(values[2].begin(), values[2].end(), isLowerHexDigit) || !isValidatorText(values[3]) || !started)
        return std::nullopt;
    return PartialBinding{.filename = std::string(values[0]),
                          .size = *size,
                          .sha256 = std::string(values[2]),
                          .validator = std::string(values[3]),
                          .started = std::chrono::system_clock::time_point(std::chrono::seconds(*started))};
}

std::error_code writePartialBinding(const std::filesystem::path& destination, const PartialBinding& binding) {
    const UniqueFd folder = openDirectory(destination.parent_path());
    if (!folder.valid())
        return lastError();
    const std::string name = partialBindingFor(destination).filename().string();
    const std::string temporary = name + ".new";
    // Removes a temporary left by an interrupted earlier write, so the O_EXCL open can succeed.
    removeRegularFileAt(folder.get(), temporary);
    std::error_code result;
    {
        const UniqueFd file = openPrivateFileAt(folder.get(), temporary, O_WRONLY | O_EXCL);
        if (!file.valid())
            return lastError();
        result = writeAll(file.get(), encodePartialBinding(binding));
        // Syncing the content before the rename keeps a crash from leaving the binding's name on
        // an empty or partial file.
        if (!result && ::fsync(file.get()) != 0)
            result = lastError();
    }
    if (!result && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
        result = lastError();
    // On any failure the temporary is removed, and an earlier binding under the final name stays
    // as it was.
    if (result) {
        removeRegularFileAt(folder.get(), temporary);
        return result;
    }
    // Syncing the folder makes the rename itself survive a crash.
    if (::fsync(folder.get()) != 0)
        return lastError();
    return {};
}

std::optional<ResumePoint> keptPart(const std::filesystem::path& destination, const Manifest& manifest,
                                    std::string_view sha256, std::chrono::system_clock::time_point now,
                                    PartialBinding* found) {
    const auto text = readWholeFile(partialBindingFor(destination));
    // A missing file or one over 4096 bytes gives no resume and is not decoded.
    if (!text || text->size() > 4096)
        return std::nullopt;
    const auto binding = decodePartialBinding(*text);
    // The hash compared is the sha256 argument, not manifest.sha256, so the caller must pass the
    // lower-case form the binding holds.
    if (!binding || binding->filename != manifest.filename || binding->size != manifest.size ||
        binding->sha256 != sha256)
        return std::nullopt;
    // A start in the future (a clock set back) counts as too old: its age is unknown.
    if (binding->started > now || now - binding->started > kPartialLifetime)
        return std::nullopt;
    struct stat status {};
    // The part must be a regular file (lstat: not a link), not empty and shorter than the full
    // size: with size 1000, a part of 400 bytes resumes at 400, and one of 1000 bytes gives none.
    if (::lstat(partialFileFor(destination).c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        status.st_size >= manifest.size)
        return std::nullopt;
    // found is optional and is filled only when a resume point is returned.
    if (found)
        *found = *binding;
    return ResumePoint{.offset = status.st_size, .validator = binding->validator};
}

void discardPartial(const std::filesystem::path& destination) {
    // The binding goes first: if removing the part then fails, the part is left without a binding,
    // and keptPart never offers it for resuming.
    removeRegularFile(partialBindingFor(destination));
    removeRegularFile(partialFileFor(destination));
}

} // namespace vendaro
