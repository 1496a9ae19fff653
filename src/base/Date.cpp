#include "base/Date.h"

#include <cstdio>
#include <ctime>

namespace vendaro {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads exactly `count` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size())
        return false;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

// "YYYY-MM-DDThh:mm:ss" at the start of text, checked against the calendar.
std::optional<std::time_t> parseDateAndTime(std::string_view text) {
    int year, month, day, hour, minute, second;
    if (!readDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !readDigits(text, 5, 2, month) ||
        text[7] != '-' || !readDigits(text, 8, 2, day) || text[10] != 'T' || !readDigits(text, 11, 2, hour) ||
        text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second))
        return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const std::time_t t = timegm(&fields);
    // timegm normalises 31 February into March: a changed field means no such day.
    if (fields.tm_year != year - 1900 || fields.tm_mon != month - 1 || fields.tm_mday != day)
        return std::nullopt;
    // A Date counts nanoseconds in 64 bits (about 1677 to 2262); a time beyond that (a hostile
    // manifest, a hand-edited settings file) would overflow on conversion. A day of margin
    // leaves room for the zone offset and the milliseconds added afterwards.
    constexpr std::time_t limit = std::chrono::duration_cast<seconds>(Date::duration::max()).count() - 86400;
    if (t <= -limit || t >= limit)
        return std::nullopt;
    return t;
}

} // namespace

std::optional<Date> parseInternetDateTime(std::string_view text) {
    const auto base = parseDateAndTime(text);
    if (!base)
        return std::nullopt;
    const std::string_view zone = text.substr(19);
    long offsetSeconds = 0;
    if (zone == "Z") {
        offsetSeconds = 0;
    } else {
        int hours, minutes;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !readDigits(zone, 1, 2, hours) ||
            zone[3] != ':' || !readDigits(zone, 4, 2, minutes) || hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600L + minutes * 60L) * (zone[0] == '-' ? -1 : 1);
    }
    return std::chrono::system_clock::from_time_t(*base) - seconds(offsetSeconds);
}

std::string formatStoredDate(Date date) {
    const auto ms = std::chrono::floor<milliseconds>(date);
    const auto whole = std::chrono::floor<seconds>(ms);
    const std::time_t t = std::chrono::system_clock::to_time_t(whole);
    std::tm fields{};
    gmtime_r(&t, &fields);
    char buffer[96]; // generous: the compiler cannot bound tm_year
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                  static_cast<int>((ms - whole).count()));
    return buffer;
}

std::optional<Date> parseStoredDate(std::string_view text) {
    // Also accept the server's form without milliseconds, so a hand-edited file still reads.
    if (text.size() == 24 && text[19] == '.' && text[23] == 'Z') {
        int millis;
        const auto base = parseDateAndTime(text);
        if (!base || !readDigits(text, 20, 3, millis))
            return std::nullopt;
        return std::chrono::system_clock::from_time_t(*base) + milliseconds(millis);
    }
    return parseInternetDateTime(text);
}

std::string formatLocalDate(Date date, const char* format) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm fields{};
    localtime_r(&t, &fields);
    char buffer[128];
    return std::strftime(buffer, sizeof buffer, format, &fields) > 0 ? buffer : "";
}

} // namespace vendaro
