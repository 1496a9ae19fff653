#pragma once

#include <string>
#include <string_view>

namespace vendaro {

// Equality of Unicode text: canonically equivalent forms (precomposed "ü" and "u" with a
// combining diaeresis) are equal. Used wherever set names, paths and keys are compared.
bool textEquals(std::string_view a, std::string_view b);

// The NFC form of UTF-8 text; invalid UTF-8 is returned unchanged.
std::string canonicalText(std::string_view text);

} // namespace vendaro
