#pragma once

#include <string_view>

namespace vendaro {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing beyond
// U+10FFFF, no truncated sequence. ICU's decoder decides.
bool isValidUtf8(std::string_view text);

} // namespace vendaro
