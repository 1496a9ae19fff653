#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vendaro {

// The small JSON files the backup runs keep of their own under $XDG_STATE_HOME/de.vendaro.Backup
// (folder 0700, file 0600), beside the settings rather than in them: the settings keys are a
// stored format. Losing such a file costs only what it knew, so every failure to read one means
// "nothing recorded". Plain functions; any thread.

// Where the current user's state file called name lives.
std::filesystem::path stateFilePath(std::string_view name);

// The file's JSON object; none when it is missing, larger than maxSize (not one this program
// wrote), unreadable, or not a JSON object.
std::optional<nlohmann::json> readStateFile(const std::filesystem::path& file, std::uintmax_t maxSize);

// Replaces the file atomically with document, making its folder first. Invalid UTF-8 (a path
// in a legacy encoding) is replaced rather than thrown on. A failed write is dropped: the next
// run writes the whole file again.
void writeStateFile(const std::filesystem::path& file, const nlohmann::json& document);

} // namespace vendaro
