/*
 * Decodes the text one code point at a time with ICU's U8_NEXT; the first ill-formed sequence,
 * which it reports as a negative value, makes the answer false, and empty text counts as valid.
 */
#include "base/Utf8.h"

#include <cstdint>
#include <unicode/utf8.h>

namespace vendaro {

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size()); // names, paths and small files only
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

} // namespace vendaro
