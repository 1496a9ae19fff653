#pragma once

#include "errors/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vendaro {

// The server's description of its newest backup ("backup/manifest.json").
struct Manifest {
    std::string filename;
    std::string sha256; // hex, either case; callers lower-case it
    std::int64_t size = 0;
    std::string created; // ISO 8601 internet date-time; parsed where it is used

    // A JSON object with all four keys of exactly the right JSON types, in any order, other
    // keys ignored. Anything else, a body that is not JSON included, gives none.
    static std::optional<Manifest> decode(std::string_view body);

    bool operator==(const Manifest&) const = default;
};

// The eight rules for an acceptable manifest; the first that fails gives
// AppError::invalidManifest. Changes nothing.
Status validate(const Manifest& manifest);

} // namespace vendaro
