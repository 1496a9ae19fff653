/*
 * Tests the sync command's argument parser and the progress bar's text. parseSyncCommandOptions
 * returns a variant holding either SyncCommandOptions or an error string. Each test walks a table
 * of argument lists, checks which alternative comes back and, when accepted, compares every field.
 * The progress bar test checks German-style durations, sizes, rates and time left.
 */
#include "cli/SyncCommand.h"
#include "cli/ProgressBar.h"

#include <gtest/gtest.h>
#include <optional>

namespace vendaro {
namespace {

// This table checks only acceptance or refusal, not message texts. It covers the spaced and the =
// forms, https-only servers, missing values, option pairs that exclude each other, near-miss
// option names, the short forms -q and -h, and a stray positional word.
TEST(SyncCommandOptionsTest, ParsesEveryFormAndRejectsBadUse) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string server;
        std::string caFile;
        bool generate;
        bool help;
        // quiet and importIdentity have defaults so that the shorter rows need not spell them out.
        bool quiet = false;
        std::string importIdentity = "";
    };
    // For rows with ok false, the remaining fields are never compared, because the loop skips to
    // the next row.
    const Case cases[] = {
        {{}, true, "", "", false, false},
        {{"--server", "https://127.0.0.1:8443"}, true, "https://127.0.0.1:8443", "", false, false},
        {{"--server=https://[::1]:8443", "--ca-file=/tmp/ca.pem"},
         true,
         "https://[::1]:8443",
         "/tmp/ca.pem",
         false,
         false},
        {{"--ca-file", "root.pem", "--generate"}, true, "", "root.pem", true, false},
        {{"--help"}, true, "", "", false, true},
        {{"--generate", "--quiet"}, true, "", "", true, false, true},
        {{"--import-identity", "buero.p12"}, true, "", "", false, false, false, "buero.p12"},
        {{"--quiet", "--import-identity=buero.pem"}, true, "", "", false, false, true, "buero.pem"},
        {{"--server", "http://127.0.0.1:8443"}, false, "", "", false, false}, // never in the clear
        {{"--server"}, false, "", "", false, false},
        {{"--ca-file"}, false, "", "", false, false},
        {{"--import-identity"}, false, "", "", false, false},
        {{"--import-identity="}, false, "", "", false, false},
        {{"--import-identity", "a.p12", "--generate"}, false, "", "", false, false}, // one or the other
        {{"--import-identity", "a.p12", "--ca-file", "root.pem"}, false, "", "", false, false},
        {{"--verbose"}, false, "", "", false, false},
        {{"--serverX", "https://127.0.0.1:8443"}, false, "", "", false, false}, // no longer taken for --server
        {{"--ca-filex=root.pem"}, false, "", "", false, false},
        {{"-q", "-h"}, true, "", "", false, true, true},
        {{"stray"}, false, "", "", false, false},
    };
    for (const auto& c : cases) {
        const auto parsed = parseSyncCommandOptions(c.args);
        const auto* options = std::get_if<SyncCommandOptions>(&parsed);
        // An ASSERT ends the whole test at the first row whose acceptance differs; the printed
        // args name that row.
        ASSERT_EQ(options != nullptr, c.ok) << ::testing::PrintToString(c.args);
        // A refused row has no options to compare.
        if (!options)
            continue;
        EXPECT_EQ(options->server, c.server);
        EXPECT_EQ(options->caFile, c.caFile);
        EXPECT_EQ(options->generate, c.generate);
        EXPECT_EQ(options->help, c.help);
        EXPECT_EQ(options->quiet, c.quiet);
        EXPECT_EQ(options->importIdentity, c.importIdentity);
    }
}

// This table pins the exact German error texts. Files are taken only with --verify, before or
// after it, while with --status a file is an unknown word. Hours must lie in 1 to 100000 and
// --warning must be below --critical. "--warning 50" alone is refused with the same text as 5
// against 5, so a critical bound applies even when --critical is not given.
TEST(SyncCommandOptionsTest, VerifyAndStatusAndWhatTheyExclude) {
    struct Case {
        std::vector<std::string> args;
        // nullopt means the row must be accepted; otherwise the parser must return exactly this
        // text.
        std::optional<std::string> error; // none: accepted
        bool verify = false;
        std::vector<std::filesystem::path> files = {};
        bool status = false;
        bool json = false;
        std::optional<int> warningHours = std::nullopt;
        std::optional<int> criticalHours = std::nullopt;
    };
    const Case cases[] = {
        {{"--verify"}, std::nullopt, true},
        {{"--verify", "a.sql.gz", "/b/c.sql.gz"}, std::nullopt, true, {"a.sql.gz", "/b/c.sql.gz"}},
        {{"a.sql.gz", "--verify"}, std::nullopt, true, {"a.sql.gz"}},
        {{"--status"}, std::nullopt, false, {}, true},
        {{"--status", "--json"}, std::nullopt, false, {}, true, true},
        {{"--json"}, "--json gibt es nur mit --status."},
        {{"--status", "a.sql.gz"}, "Unbekannte Angabe: a.sql.gz"},
        {{"--verify", "--status"}, "--import-identity, --verify, --status und --generate schließen einander aus."},
        {{"--generate", "--verify"}, "--import-identity, --verify, --status und --generate schließen einander aus."},
        {{"--statusX"}, "Unbekannte Angabe: --statusX"},
        {{"--server"}, "--server braucht eine Adresse."},
        {{"--ca-file"}, "--ca-file braucht eine Datei."},
        {{"--import-identity"}, "--import-identity braucht eine Datei."},
        {{"--server=http://x"}, "Die Adresse muss mit https:// beginnen: http://x"},
        {{"--status", "--warning", "12", "--critical=30"}, std::nullopt, false, {}, true, false, 12, 30},
        {{"--status", "--json", "--critical", "100"}, std::nullopt, false, {}, true, true, std::nullopt, 100},
        {{"--status", "--warning", "50"}, "--warning muss weniger Stunden nennen als --critical."},
        {{"--status", "--warning", "5", "--critical", "5"}, "--warning muss weniger Stunden nennen als --critical."},
        {{"--status", "--warning", "0"}, "--warning braucht eine ganze Zahl von Stunden (1 bis 100000), nicht: 0"},
        {{"--status", "--critical", "2h"}, "--critical braucht eine ganze Zahl von Stunden (1 bis 100000), nicht: 2h"},
        {{"--status", "--warning", "-3"}, "--warning braucht eine ganze Zahl von Stunden (1 bis 100000), nicht: -3"},
        {{"--status", "--warning", "9999999"},
         "--warning braucht eine ganze Zahl von Stunden (1 bis 100000), nicht: 9999999"},
        {{"--status", "--warning"}, "--warning braucht eine Zahl von Stunden."},
        {{"--warning", "2"}, "--warning und --critical gibt es nur mit --status."},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE attaches the row's args to every failure in this pass, so the checks below
        // need not print them.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto parsed = parseSyncCommandOptions(c.args);
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
            EXPECT_EQ(std::get<std::string>(parsed), *c.error);
            continue;
        }
        // When parsed does not hold options it must hold the string, so std::get shows the
        // parser's own message.
        ASSERT_TRUE(std::holds_alternative<SyncCommandOptions>(parsed)) << std::get<std::string>(parsed);
        const auto& options = std::get<SyncCommandOptions>(parsed);
        EXPECT_EQ(options.verify, c.verify);
        EXPECT_EQ(options.files, c.files);
        EXPECT_EQ(options.status, c.status);
        EXPECT_EQ(options.json, c.json);
        EXPECT_EQ(options.warningHours, c.warningHours);
        EXPECT_EQ(options.criticalHours, c.criticalHours);
    }
}

// 42 s has no hour part and prints as m:ss; 3723 s is 1 h 2 min 3 s and prints as h:mm:ss.
TEST(ProgressBarTest, FormatsRatesAndTimeLeftInGerman) {
    EXPECT_EQ(formatDuration(std::chrono::seconds(42)), "0:42");
    EXPECT_EQ(formatDuration(std::chrono::seconds(3723)), "1:02:03");

    // 500 MB of 2 GB gives 25 %, which fills 6 of the 24 cells. At 100 MB/s the remaining 1.5 GB
    // takes 15 s, shown as "noch 0:15". Sizes use decimal units.
    EXPECT_EQ(ProgressBar::line({500'000'000, 2'000'000'000}, 100'000'000.0),
              " 25 % [######------------------] 500 MB von 2 GB \u00b7 100 MB/s \u00b7 noch 0:15");
    // A total of -1 drops the bar, the rate and the time left. 1500 bytes shows as 1,5 KB, with a
    // decimal comma.
    EXPECT_EQ(ProgressBar::line({1'500, -1}, 0.0), "1,5 KB") << "no total announced: bytes only";
}

} // namespace
} // namespace vendaro
