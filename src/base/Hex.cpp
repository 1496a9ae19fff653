/*
 * Turns bytes into hex text: one loop writes two digits per byte, taken from a lowercase or an
 * uppercase digit table.
 */
#include "base/Hex.h"

#include <string_view>

namespace vendaro {

namespace {

std::string hex(const unsigned char* bytes, std::size_t size, std::string_view digits) {
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        // The byte 0x3c gives index 3, then 12 (0x3c & 0x0f), so "3c" or "3C".
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

} // namespace

std::string lowerHex(const unsigned char* bytes, std::size_t size) {
    return hex(bytes, size, "0123456789abcdef");
}

std::string upperHex(const unsigned char* bytes, std::size_t size) {
    return hex(bytes, size, "0123456789ABCDEF");
}

} // namespace vendaro
