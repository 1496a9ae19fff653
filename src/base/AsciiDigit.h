#pragma once

namespace vendaro {

// '0' to '9' only: std::isdigit depends on the locale and takes int, and names, dates and
// counters in file names are ASCII.
constexpr bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace vendaro
