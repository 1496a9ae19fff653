#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vendaro {

using Date = std::chrono::system_clock::time_point;

// An internet date-time as the server writes it: "2026-12-06T22:15:00Z" or with a numeric
// offset ("+01:00"); no fractional seconds. Anything else gives none.
std::optional<Date> parseInternetDateTime(std::string_view text);

// The stored form of a date: UTC with milliseconds, "2026-12-06T21:15:00.000Z".
std::string formatStoredDate(Date date);
std::optional<Date> parseStoredDate(std::string_view text);

// A date in the local time zone for a person at a terminal, with an strftime format:
// "%d.%m.%Y, %H:%M" gives "06.12.2026, 22:15".
std::string formatLocalDate(Date date, const char* format);

} // namespace vendaro
