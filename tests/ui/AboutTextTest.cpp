/*
 * Checks the About box text builders. aboutNoticeLine puts the local year of a reference date in
 * place of %YEAR% and merges a year range whose two ends are equal. aboutReferenceDate takes a
 * file's modification time, or now when the file is missing. aboutText joins version, build, a
 * fixed description, the server host and the notice. Tests that depend on the year pin TZ with
 * ScopedTimeZone, so the machine's own zone cannot change the outcome.
 */
#include "ui/AboutText.h"

#include "base/FileOps.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vendaro {
namespace {

using namespace std::chrono;

// Sets TZ for one test and restores it.
class ScopedTimeZone {
public:
    // Saves any existing TZ before overwriting it; tzset makes the C library re-read TZ, so
    // local-time conversions use the new zone at once.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* current = std::getenv("TZ"))
            saved_ = current;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts back the saved value, or removes TZ when there was none, then calls tzset again so
    // later tests see the machine's zone.
    ~ScopedTimeZone() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would restore TZ a second time on destruction, so copying is forbidden.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    // nullopt means TZ was unset, which the destructor must tell apart from a TZ that was set to
    // an empty string.
    std::optional<std::string> saved_;
};

TEST(AboutTextTest, NoticeLineFillsInTheYearAndCollapsesEqualRanges) {
    const ScopedTimeZone utc("UTC0");
    const Date midSummer2026 = sys_days{year{2026} / 6 / 15} + 12h;
    // Each pair is raw text and expected line. En dash, em dash, hyphen, tabs and non-breaking
    // spaces all separate a range. "~", a plain space and a doubled dash do not. Only the exact
    // "%YEAR%" is replaced. In a chain like "2025 – 2025 – 2026" only the equal pair merges.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"© Vendaro GmbH", "© Vendaro GmbH"},
        {"© 2026 – 2026 Vendaro GmbH", "© 2026 Vendaro GmbH"},
        {"© 2024 – 2026 Vendaro GmbH", "© 2024 – 2026 Vendaro GmbH"},
        {"© 2026—2026", "© 2026"},
        {"© 2026-2026", "© 2026"},
        {"© 2026 \t-  2026", "© 2026"},
        {"© 2026\u00a0–\u00a02026", "© 2026"},
        {"© 2019-%YEAR% Vendaro GmbH", "© 2019-2026 Vendaro GmbH"},
        {"© 2026 – %YEAR% Vendaro GmbH", "© 2026 Vendaro GmbH"},
        {"© %YEAR% Vendaro, gedruckt %YEAR%", "© 2026 Vendaro, gedruckt 2026"},
        {"%YEAR%–%YEAR%, 2025 – 2025 – 2026", "2026, 2025 – 2026"},
        {"2026 ~ 2026, 2026 2026, 2026 –– 2026", "2026 ~ 2026, 2026 2026, 2026 –– 2026"},
        {"%year% %YEAR", "%year% %YEAR"},
        {"", ""},
    };
    for (const auto& [raw, expected] : cases)
        EXPECT_EQ(aboutNoticeLine(raw, midSummer2026), expected) << raw;
}

TEST(AboutTextTest, TheYearIsTheLocalOne) {
    // 23:30 UTC on 31 December is still 2026 in UTC0, but 00:30 on 1 January 2027 in CET-1, so the
    // year must come from local time.
    const Date newYearsEveUtc = sys_days{year{2026} / 12 / 31} + 23h + 30min;
    {
        const ScopedTimeZone utc("UTC0");
        EXPECT_EQ(aboutNoticeLine("© 2020-%YEAR%", newYearsEveUtc), "© 2020-2026");
    }
    {
        const ScopedTimeZone berlin("CET-1");
        EXPECT_EQ(aboutNoticeLine("© 2020-%YEAR%", newYearsEveUtc), "© 2020-2027");
    }
}

TEST(AboutTextTest, ReferenceDateIsTheExecutablesModificationTimeElseNow) {
    test::TempDir dir;
    const auto program = dir / "vendaro-backup";
    test::writeFile(program, "#!/bin/sh\n");
    // The 250 ms check that sub-second precision survives the round trip through the file's
    // modification time.
    const Date written = sys_days{year{2019} / 3 / 4} + 5h + 6min + 7s + 250ms;
    // A false result from setModificationTime means it succeeded; the test stops if the time could
    // not be set.
    ASSERT_FALSE(setModificationTime(program, written));
    EXPECT_EQ(aboutReferenceDate(program), written);

    // A missing file falls back to the current time, so the result must lie between two clock
    // readings taken around the call.
    const auto before = system_clock::now();
    const auto fallback = aboutReferenceDate(dir / "missing");
    EXPECT_GE(fallback, before);
    EXPECT_LE(fallback, system_clock::now());

    // With no argument the running executable is used; its date is unknown, so only an upper bound
    // can be checked.
    EXPECT_LE(aboutReferenceDate(), system_clock::now()) << "the running test program has a date of its own";
}

TEST(AboutTextTest, TextNamesVersionServerAndNotice) {
    const std::string description = "Lädt das tägliche Datenbank-Backup, die belegten Sitzplätze und die "
                                    "Verkaufsberichte automatisch vom Vendaro Server herunter.";
    // Parts are separated by blank lines, and the port is dropped from the server URL so only its
    // host is shown.
    EXPECT_EQ(aboutText("1.4.0", "212", Url("https://backup.vendaro.de:8443"), "© 2026 Vendaro GmbH"),
              "Version 1.4.0 (Build 212)\n\n" + description + "\n\nServer: backup.vendaro.de\n\n© 2026 Vendaro GmbH");

    // A missing or empty version or build is shown as "?", and a missing notice adds no trailing
    // lines.
    const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>> versions = {
        {std::nullopt, "212", "Version ? (Build 212)"},
        {"1.4.0", std::nullopt, "Version 1.4.0 (Build ?)"},
        {"", "", "Version ? (Build ?)"},
    };
    for (const auto& [version, build, firstLine] : versions)
        EXPECT_EQ(aboutText(version, build, Url("https://backup.vendaro.de:8443"), std::nullopt),
                  firstLine + "\n\n" + description + "\n\nServer: backup.vendaro.de")
            << firstLine;

    EXPECT_EQ(aboutText("1", "2", Url("file:///srv/backup"), ""),
              "Version 1 (Build 2)\n\n" + description + "\n\nServer: file:///srv/backup")
        << "no host: the whole URL, and an empty notice adds no lines";
}

} // namespace
} // namespace vendaro
