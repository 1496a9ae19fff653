#pragma once

#include "backup/Manifest.h"
#include "net/HttpSession.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vendaro {

// A backup download cut short, kept hidden beside its destination so that a later run asks only
// for the rest. The part itself is ".NAME.download" (the name every download is written under);
// beside it ".NAME.download.resume" binds it to the manifest it belongs to and to the validator
// of the reply that wrote it. A part without a valid binding, for another manifest, or older
// than kPartialLifetime is discarded. The part's bytes are not trusted: the digest and the gzip
// test of the finished file cover every byte, the kept ones included.
struct PartialBinding {
    std::string filename;
    std::int64_t size = 0;
    std::string sha256; // lower case
    std::string validator;
    std::chrono::system_clock::time_point started; // when the first kept byte was asked for

    bool operator==(const PartialBinding&) const = default;
};

// A part older than this starts over: the line may have been down for a weekend, and a
// server that keeps its validator across a republished file must not get two days to bite.
inline constexpr std::chrono::hours kPartialLifetime{48};

std::filesystem::path partialFileFor(const std::filesystem::path& destination);
std::filesystem::path partialBindingFor(const std::filesystem::path& destination);

// Whether name is one this service writes while downloading a backup into a folder: the part,
// its binding, or the binding's temporary file. Only such names are ever cleaned up.
bool isPartialName(std::string_view name);

std::string encodePartialBinding(const PartialBinding& binding);
std::optional<PartialBinding> decodePartialBinding(std::string_view text);

// Writes the binding so that after a kill or a power cut it is the old one, the new one, or
// absent: a temporary file, flushed, renamed over, and the folder flushed.
std::error_code writePartialBinding(const std::filesystem::path& destination, const PartialBinding& binding);

// What a run for manifest may go on from: the kept part's size and validator, when its binding
// names this manifest, is no older than kPartialLifetime at now, and the part is a plain file
// holding at least one byte and less than the whole.
std::optional<ResumePoint> keptPart(const std::filesystem::path& destination, const Manifest& manifest,
                                    std::string_view sha256, std::chrono::system_clock::time_point now,
                                    PartialBinding* binding = nullptr);

// Removes the part and its binding (files only; a link of such a name is not ours).
void discardPartial(const std::filesystem::path& destination);

} // namespace vendaro
