/*
 * Locates, reads and writes the per-user JSON state files. Reads reject files that are oversized
 * or not objects; writes go through an atomic replace.
 */
#include "backup/StateFile.h"

#include "base/FileOps.h"
#include "base/ProductIdentity.h"
#include "base/XdgPaths.h"

namespace vendaro {

std::filesystem::path stateFilePath(std::string_view name) {
    return stateHome() / kProgramIdentifier / name;
}

std::optional<nlohmann::json> readStateFile(const std::filesystem::path& file, std::uintmax_t maxSize) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // A failed size query, such as for a missing file, returns none before anything is read.
    if (error || size > maxSize)
        return std::nullopt;
    const auto text = readWholeFile(file);
    if (!text)
        return std::nullopt;
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an object.
    nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_object())
        return std::nullopt;
    return document;
}

void writeStateFile(const std::filesystem::path& file, const nlohmann::json& document) {
    createPrivateDirectories(file.parent_path());
    (void)writeFileAtomically(file, document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

} // namespace vendaro
