#pragma once

#include <string>
#include <string_view>

namespace vendaro {

// ASCII character classes and case for names, digests, dates and counters, which are ASCII:
// std::isdigit, std::isalnum and std::tolower depend on the locale and take int.

// '0' to '9' only.
constexpr bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr bool isAsciiAlphanumeric(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c);
}

// '0' to '9' and 'a' to 'f': a digest as this program writes it.
constexpr bool isLowerHexDigit(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f');
}

// Lower-cases ASCII letters, leaves every other byte as it is; announced digests are compared in
// lower case.
std::string asciiLowercase(std::string_view text);

} // namespace vendaro
