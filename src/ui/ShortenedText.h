#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vendaro {

// text when it has at most limit user-perceived characters (grapheme clusters); otherwise
// its first limit - 1 characters and "…", exactly limit characters in all. UTF-8 in and out.
std::string shortenedText(std::string_view text, std::size_t limit);

} // namespace vendaro
