#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vendaro {

// What the server's manifests (backup and reports) have in common: strict readers of JSON
// members (the stored report set records use them too), and the rules for the file names and
// digests they announce. Plain functions; any thread.

// The member's value; none when the key is missing.
const nlohmann::json* jsonMember(const nlohmann::json& object, std::string_view key);
// A string member; none when missing or of another JSON type.
std::optional<std::string> stringMember(const nlohmann::json& object, std::string_view key);
// Only a JSON integer in the signed 64-bit range: 1.0 and 1e3 are floats to the reader, and
// numbers beyond 64 bits arrive as floats too, so neither passes.
std::optional<std::int64_t> int64Value(const nlohmann::json& value);
std::optional<std::int64_t> int64Member(const nlohmann::json& object, std::string_view key);

// A file name the server may announce: 1 to 200 ASCII letters, digits, '.', '_' and '-', not
// starting with '.', '_' or '-', ending in suffix. Byte checks stand for character checks:
// only ASCII can pass.
bool isServerFileName(std::string_view name, std::string_view suffix);
// A SHA-256 digest as announced: 64 hex digits in either case.
bool isSha256Hex(std::string_view digest);

} // namespace vendaro
