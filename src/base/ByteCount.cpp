#include "base/ByteCount.h"

#include <cstdint>

namespace vendaro {

std::string formatByteCount(std::int64_t bytes) {
    static constexpr const char* units[] = {"Byte", "KB", "MB", "GB", "TB", "PB", "EB"};
    constexpr int lastUnit = 6; // INT64_MAX is 9.2 EB
    if (bytes < 1000)
        return std::to_string(bytes) + " Byte";
    // In integers, so that every boundary rounds the same way in every unit (halves up):
    // the value in a unit is whole + rest / divisor.
    const auto count = static_cast<std::uint64_t>(bytes);
    std::uint64_t divisor = 1000;
    int unit = 1;
    // From 999.5 on a value would print as "1000" in its unit; it is "1" of the next.
    while (unit < lastUnit) {
        const std::uint64_t whole = count / divisor;
        const std::uint64_t rest = count % divisor;
        if (whole < 999 || (whole == 999 && 2 * rest < divisor))
            break;
        divisor *= 1000;
        ++unit;
    }
    const std::uint64_t whole = count / divisor;
    const std::uint64_t rest = count % divisor;
    const std::uint64_t tenth = divisor / 10;
    // One decimal below 99.95, none from there on.
    const std::uint64_t tenths = whole * 10 + rest / tenth + (2 * (rest % tenth) >= tenth ? 1 : 0);
    std::string text;
    if (tenths < 1000) {
        text = std::to_string(tenths / 10);
        if (tenths % 10 != 0)
            text += "," + std::to_string(tenths % 10);
    } else {
        text = std::to_string(whole + (2 * rest >= divisor ? 1 : 0));
    }
    return text + " " + units[unit];
}

} // namespace vendaro
