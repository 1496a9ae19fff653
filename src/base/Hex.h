#pragma once

#include <cstddef>
#include <string>

namespace vendaro {

// Bytes as hex digits, two a byte, high nibble first.
std::string lowerHex(const unsigned char* bytes, std::size_t size);
std::string upperHex(const unsigned char* bytes, std::size_t size);

} // namespace vendaro
