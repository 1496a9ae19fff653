/*
 * Tests the two text forms of a Date. parseInternetDateTime accepts only whole-second times with a
 * Z or ±hh:mm zone and converts them to UTC. formatStoredDate writes UTC with exactly three
 * millisecond digits, and parseStoredDate reads that form back as well as the server form. Both
 * parsers return an empty optional for text that is malformed, impossible on the calendar or
 * outside what a Date can hold.
 */
#include "base/Date.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vendaro {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Adds the time of day to the day's midnight; sys_days counts whole days from 1970-01-01, so
// utc(1970y / January / 1, 0h, 0min) equals Date{}.
Date utc(year_month_day day, hours h, minutes m, seconds s = 0s) {
    return sys_days(day) + h + m + s;
}

// Every offset case is worked by subtracting the offset from the local time: 17:45 at -04:30 gives
// 17:45 + 4:30 = 22:15 UTC, and 00:30 on 1 January at +01:00 falls back to 23:30 on 31 December of
// the previous year.
TEST(DateTest, ParsesTheServerFormsWithZuluAndOffsets) {
    const Date evening = utc(2026y / December / 6, 22h, 15min);
    const struct {
        std::string text;
        Date expected;
    } cases[] = {
        {"2026-12-06T22:15:00Z", evening},
        {"2026-12-06T22:15:00+00:00", evening},
        {"2026-12-06T22:15:00-00:00", evening},
        {"2026-12-06T23:15:00+01:00", evening},
        {"2026-12-06T17:45:00-04:30", evening},
        {"2026-12-07T00:15:00+02:00", evening}, // the offset moves the day back
        {"2026-01-01T00:30:00+01:00", utc(2025y / December / 31, 23h, 30min)},
        {"2024-02-29T12:00:00Z", utc(2024y / February / 29, 12h, 0min)},
        {"2026-12-06T23:59:59Z", utc(2026y / December / 6, 23h, 59min, 59s)},
        {"1970-01-01T00:00:00Z", Date{}},
    };
    for (const auto& [text, expected] : cases) {
        const auto parsed = parseInternetDateTime(text);
        // ASSERT ends this test at a missing value, so the dereference below never reads an empty
        // optional.
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, expected) << text;
    }
}

// Each string is an accepted form changed in one way, so each entry tests a single rule: exact
// digit counts, real calendar days including leap years, field ranges, the offset's colon and
// minutes, and no text before or after.
TEST(DateTest, RejectsEveryOtherForm) {
    const std::vector<std::string> rejected = {
        "",
        "2026-12-06T22:15:00",         // no zone
        "2026-12-06T22:15:00.000Z",    // fractional seconds
        "2026-12-06T22:15:00.5+01:00", // fractional seconds with an offset
        "2026-02-31T12:00:00Z",        // 31 February
        "2025-02-29T12:00:00Z",        // not a leap year
        "2026-04-31T12:00:00Z",        // 31 April
        "2026-13-06T22:15:00Z",        // month 13
        "2026-00-06T22:15:00Z",        // month 0
        "2026-12-00T22:15:00Z",        // day 0
        "2026-12-06T24:00:00Z",        // hour 24
        "2026-12-06T22:60:00Z",        // minute 60
        "2026-12-06T22:15:60Z",        // second 60
        "2026-12-06T22:15:00+0100",    // offset without colon
        "2026-12-06T22:15:00+01",      // offset without minutes
        "2026-12-06T22:15:00+24:00",   // offset beyond a day
        "2026-12-06T22:15:00+01:60",   // offset minute 60
        "2026-12-06T22:15:00Z ",       // trailing space
        "2026-12-06T22:15:00Zjunk",    // trailing text
        "2026-12-06T22:15:00+01:00x",  // trailing text after an offset
        " 2026-12-06T22:15:00Z",       // leading space
        "2026-12-06 22:15:00Z",        // space instead of T
        "2026-12-06T22:15Z",           // no seconds
        "26-12-06T22:15:00Z",          // two-digit year
        "2026-12-6T22:15:00Z",         // one-digit day
        "2026-1a-06T22:15:00Z",        // letter in a number
        "2026-12-06T22:15:00ZZ",       // two zones
        "2026-12-06",                  // date only
    };
    for (const auto& text : rejected)
        EXPECT_FALSE(parseInternetDateTime(text).has_value()) << text;
}

// Round-trips each value, so the text must match exactly and must parse back to the same Date. For
// Date{} - 500ms the seconds floor to -1, which is 23:59:59 on the day before, and the remaining
// 500 ms print as .500.
TEST(DateTest, StoredFormKeepsMillisecondsInUtc) {
    const struct {
        Date date;
        std::string text;
    } cases[] = {
        {utc(2026y / December / 6, 21h, 15min) + 123ms, "2026-12-06T21:15:00.123Z"},
        {utc(2026y / December / 6, 21h, 15min), "2026-12-06T21:15:00.000Z"},
        {utc(2026y / December / 31, 23h, 59min, 59s) + 999ms, "2026-12-31T23:59:59.999Z"},
        {Date{} + 1ms, "1970-01-01T00:00:00.001Z"},
        {Date{} - 500ms, "1969-12-31T23:59:59.500Z"}, // before the epoch the milliseconds still count up
    };
    for (const auto& [date, text] : cases) {
        EXPECT_EQ(formatStoredDate(date), text);
        const auto parsed = parseStoredDate(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, date) << text;
    }
}

TEST(DateTest, StoredFormDropsTimeBelowAMillisecond) {
    // 123456789 ns is 123 ms plus a remainder; the text truncates to .123 instead of rounding, so
    // reading it back gives floor<milliseconds>(precise).
    const Date precise = utc(2026y / December / 6, 21h, 15min) + 123456789ns;
    EXPECT_EQ(formatStoredDate(precise), "2026-12-06T21:15:00.123Z");
    EXPECT_EQ(parseStoredDate(formatStoredDate(precise)), floor<milliseconds>(precise));
}

TEST(DateTest, StoredFormAlsoReadsTheServerFormButNothingLooser) {
    EXPECT_EQ(parseStoredDate("2026-12-06T22:15:00Z"), utc(2026y / December / 6, 22h, 15min));
    EXPECT_EQ(parseStoredDate("2026-12-06T23:15:00+01:00"), utc(2026y / December / 6, 22h, 15min));
    // The stored form needs exactly three digits after a dot, followed by Z; a fraction with an
    // offset is refused even though each is accepted on its own.
    for (const std::string text :
         {"2026-12-06T21:15:00.12Z", "2026-12-06T21:15:00.1234Z", "2026-12-06T21:15:00.12xZ", "2026-12-06T21:15:00.123",
          "2026-02-31T21:15:00.123Z", "2026-12-06T21:15:00,123Z", "2026-12-06T21:15:00.123+01:00", ""})
        EXPECT_FALSE(parseStoredDate(text).has_value()) << text;
}

// Found by fuzzing the settings file: years a Date cannot hold overflowed on conversion.
TEST(DateTest, TimesBeyondWhatADateHoldsReadAsNone) {
    // The 1677 and 2263 instants lie just outside what a Date holds, while 1700 and 2250 lie
    // inside it. The last string's negative offset moves the instant later still. Both parsers
    // must return none rather than a wrapped value.
    for (const std::string text : {"1013-12-07T06:00:00Z", "0000-01-01T00:00:00Z", "1677-01-01T00:00:00Z",
                                   "2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59-23:59"}) {
        EXPECT_FALSE(parseInternetDateTime(text).has_value()) << text;
        EXPECT_FALSE(parseStoredDate(text).has_value()) << text;
    }
    EXPECT_FALSE(parseStoredDate("1013-12-07T06:00:00.000Z").has_value());
    EXPECT_EQ(parseInternetDateTime("1700-01-01T00:00:00Z"), Date(sys_days(1700y / January / 1)));
    EXPECT_EQ(parseStoredDate("2250-12-31T23:59:59.999Z"), Date(sys_days(2250y / December / 31) + 86399999ms));
}

} // namespace
} // namespace vendaro
