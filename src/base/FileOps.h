#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vendaro {

// The whole file, or none when it cannot be opened.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// Writes contents to a fresh temporary file beside path, flushes it to disk and renames it
// over path, so that readers see the old file or the new one, never a part of either.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view contents);

// Flushes a file's data, or a directory's entries (after a rename), to disk.
std::error_code syncPath(const std::filesystem::path& path);

// Sets a file's modification time (and its access time to the same instant).
std::error_code setModificationTime(const std::filesystem::path& path, std::chrono::system_clock::time_point time);

// Removes a file or a whole tree; errors are dropped (clean-up steps ignore their own errors).
void removeQuietly(const std::filesystem::path& path);

} // namespace vendaro
