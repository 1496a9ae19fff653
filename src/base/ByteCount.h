#pragma once

#include <cstdint>
#include <string>

namespace vendaro {

// A size as German file managers word it: decimal units (1 KB = 1000 bytes), a decimal comma,
// one decimal below 100 and none from 100 on, a trailing ",0" dropped: "0 Byte", "512 Byte",
// "12 KB", "1,2 MB", "512 MB", up to EB. The unit word "Byte" stays the same after any number.
std::string formatByteCount(std::int64_t bytes);

} // namespace vendaro
