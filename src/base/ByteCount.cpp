#include "base/ByteCount.h"

#include <algorithm>
#include <cstdio>

namespace vendaro {

std::string formatByteCount(std::int64_t bytes) {
    static constexpr const char* units[] = {"Byte", "KB", "MB", "GB", "TB"};
    constexpr int lastUnit = 4;
    if (bytes < 1000)
        return std::to_string(bytes) + " Byte";
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 999.5 and above would print as "1000" in the smaller unit; it is "1" of the next.
    while (value >= 999.5 && unit < lastUnit) {
        value /= 1000.0;
        ++unit;
    }
    char buffer[32];
    if (value < 99.95)
        std::snprintf(buffer, sizeof buffer, "%.1f", value);
    else
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
    std::string text = buffer;
    std::replace(text.begin(), text.end(), '.', ',');
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ",0") == 0)
        text.resize(text.size() - 2);
    return text + " " + units[unit];
}

} // namespace vendaro
