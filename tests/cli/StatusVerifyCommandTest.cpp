// --status and --verify as a monitoring system or an administrator runs them: their own
// process, the user's XDG folders with real state files, the exit code.
#include "backup/BackupVerdicts.h"
#include "backup/RunHistory.h"
#include "settings/JsonSettingsFile.h"
#include "settings/Settings.h"
#include "support/GzipData.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

namespace vendaro {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each check runs the built command as a separate process under a temporary HOME. First it writes
// the state the command reads, using the same classes: settings, backup verdicts and run history
// at XDG paths below that home.
class StatusVerifyCommandTest : public ::testing::Test {
protected:
    // exitCode is -1 when the shell did not exit normally, for example when it was killed by a
    // signal.
    struct Result {
        int exitCode;
        std::string output;
    };

    // The arguments reach the shell unquoted, so they may contain a pipe, as the jq check below
    // does.
    Result run(const std::string& arguments) { return runLine(std::string(VENDARO_SYNC_COMMAND) + " " + arguments); }

    // A command line in a clean environment with this HOME; the last command's output is kept.
    Result runLine(const std::string& line) {
        // Every call overwrites the same output file. stdout and stderr are merged into it, so a
        // message on either stream is found.
        const fs::path output = home / "output.txt";
        // env -i drops the test's own environment. The command sees only this HOME, a fixed PATH,
        // a UTF-8 locale and UTC, so printed times do not depend on the machine's zone.
        const std::string command = "env -i HOME=" + home.path().string() + " PATH=/usr/bin:/bin LANG=C.UTF-8 TZ=UTC " +
                                    line + " >" + output.string() + " 2>&1";
        const int status = std::system(command.c_str());
        // std::system returns a wait status, decoded here rather than used as the exit code.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(output)};
    }

    fs::path backupFolder() const { return home / "Downloads/vendaro_backup"; }

    TempDir home;
    // Members are initialized in declaration order, so home must stay above these: each one builds
    // its file path from it.
    JsonSettingsFile store{home / ".config/de.vendaro.Backup/settings.json"};
    Settings settings{store, home / "Downloads"};
    BackupVerdicts verdicts{home / ".local/state/de.vendaro.Backup/backups.json"};
    RunHistory runs{home / ".local/state/de.vendaro.Backup/runs.json"};
};

TEST_F(StatusVerifyCommandTest, StatusLooksAtTheDiskTheRunsAndTheCertificate) {
    struct Backup {
        std::string name;
        std::chrono::seconds age;
        std::optional<std::string> verdict; // none: not tested
        bool onDisk = true;
        // A cut file holds "short" (5 bytes) instead of "ten bytes!" (10 bytes). The run history
        // records 10 bytes for the newest file, so the size on disk disagrees.
        bool cutAfterDownload = false; // shorter on the disk than the run recorded
    };
    struct Runs {
        // The last successful run lies this far back. failuresSince is the count of failed runs
        // recorded after it.
        std::chrono::hours sinceSuccess;
        int failuresSince = 0;
    };
    struct Case {
        std::string name;
        bool settingsFile = true;
        // The loop writes lastBackupFilename and the creation time for every entry, so the last
        // one written stays in the settings as the newest.
        std::vector<Backup> backups = {}; // oldest first; the last is the newest, recorded as such
        std::optional<Runs> runs = std::nullopt;
        std::optional<TestIdentity> identity = std::nullopt;
        std::string arguments = "";
        int exitCode = 0;
        std::string state = "";
        // JSON-typed so that "no value" and a string compare directly with the document's fields.
        nlohmann::json newestVerdict = nullptr; // "newestBackup.verdict", null without one
        nlohmann::json readableFile = nullptr;  // "newestReadableBackup.file"
        std::string reason = "";                // in the summary line
    };
    const std::vector<Backup> complete = {{"a.sql.gz", 3h, "complete"}};
    // Example: "thresholds of 2 and 4 hours" has a 3 h old backup, past the 2 h warning but short
    // of 4 h, so the state is warning. Its age is 10800 s, and "age=108" is matched as a
    // substring, which leaves up to 99 s of run time.
    const Case cases[] = {
        {.name = "never ran for this user", .settingsFile = false, .exitCode = 3, .state = "unknown"},
        {.name = "no backup yet",
         .settingsFile = true,
         .exitCode = 2,
         .state = "critical",
         .reason = "Noch kein Backup vorhanden"},
        {.name = "fresh and complete",
         .settingsFile = true,
         .backups = complete,
         .runs = Runs{1h},
         .identity = TestIdentity::valid,
         .exitCode = 0,
         .state = "ok",
         .newestVerdict = "complete",
         .readableFile = "a.sql.gz",
         .reason = "Neuestes Backup a.sql.gz, 3 Stunden alt, lesbar, vollständig|age="},
        {.name = "one minute old",
         .settingsFile = true,
         .backups = {{"a.sql.gz", 90s, "complete"}},
         .runs = Runs{1h},
         .exitCode = 0,
         .state = "ok",
         .newestVerdict = "complete",
         .readableFile = "a.sql.gz",
         .reason = "Neuestes Backup a.sql.gz, 1 Minute alt, lesbar, vollständig|age="},
        {.name = "fresh, not tested",
         .settingsFile = true,
         .backups = {{"a.sql.gz", 3h, std::nullopt}},
         .exitCode = 0,
         .state = "ok",
         .newestVerdict = "untested"},
        {.name = "backup folder moved away",
         .settingsFile = true,
         .backups = {{"a.sql.gz", 3h, "complete", false}},
         .runs = Runs{1h},
         .exitCode = 2,
         .state = "critical",
         .newestVerdict = "missing",
         .reason = "Neuestes Backup fehlt: "},
        {.name = "file cut short after its test",
         .settingsFile = true,
         .backups = {{"a.sql.gz", 3h, "complete", true, true}},
         .runs = Runs{1h},
         .exitCode = 2,
         .state = "critical",
         .newestVerdict = "damaged",
         .reason = "beschädigt – kein lesbares Backup"},
        {.name = "older than 26 hours",
         .settingsFile = true,
         .backups = {{"a.sql.gz", 27h, "readable"}},
         .exitCode = 1,
         .state = "warning",
         .newestVerdict = "readable",
         .readableFile = "a.sql.gz",
         .reason = "Backup ist älter als 26 Stunden"},
        {.name = "damaged, an older one readable",
         .settingsFile = true,
         .backups = {{"a.sql.gz", 30h, "complete"}, {"b.sql.gz", 5h, "damaged:truncated"}},
         .exitCode = 1,
         .state = "warning",
         .newestVerdict = "damaged",
         .readableFile = "a.sql.gz",
         .reason = "Neuestes Backup beschädigt – letztes gutes Backup: a.sql.gz vom "},
        {.name = "damaged, none readable",
         .settingsFile = true,
         .backups = {{"b.sql.gz", 5h, "damaged:notGzip"}},
         .exitCode = 2,
         .state = "critical",
         .newestVerdict = "damaged"},
        {.name = "three failed runs in a row",
         .settingsFile = true,
         .backups = complete,
         .runs = Runs{3h, 3},
         .exitCode = 1,
         .state = "warning",
         .newestVerdict = "complete",
         .readableFile = "a.sql.gz",
         .reason = "3 Läufe in Folge fehlgeschlagen"},
        {.name = "no success for 30 hours",
         .settingsFile = true,
         .backups = complete,
         .runs = Runs{30h, 2},
         .exitCode = 1,
         .state = "warning",
         .newestVerdict = "complete",
         .readableFile = "a.sql.gz",
         .reason = "Letzter erfolgreicher Lauf vor mehr als 26 Stunden"},
        {.name = "no success for 50 hours",
         .settingsFile = true,
         .backups = complete,
         .runs = Runs{50h, 2},
         .exitCode = 2,
         .state = "critical",
         .newestVerdict = "complete",
         .readableFile = "a.sql.gz"},
        {.name = "thresholds of 2 and 4 hours",
         .settingsFile = true,
         .backups = complete,
         .runs = Runs{1h},
         .arguments = "--warning 2 --critical 4",
         .exitCode = 1,
         .state = "warning",
         .newestVerdict = "complete",
         .readableFile = "a.sql.gz",
         .reason = "Backup ist älter als 2 Stunden|age=108"},
        {.name = "certificate ends in 10 days",
         .settingsFile = true,
         .backups = complete,
         .runs = Runs{1h},
         .identity = TestIdentity::expiringSoon,
         .exitCode = 1,
         .state = "warning",
         .newestVerdict = "complete",
         .readableFile = "a.sql.gz",
         .reason = "Client-Zertifikat läuft am "},
        {.name = "certificate expired",
         .settingsFile = true,
         .backups = complete,
         .runs = Runs{1h},
         .identity = TestIdentity::expired,
         .exitCode = 2,
         .state = "critical",
         .newestVerdict = "complete",
         .readableFile = "a.sql.gz",
         .reason = "Client-Zertifikat abgelaufen am "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's ages count from its own start: a slow run of an earlier case (a sanitizer
        // build on a loaded machine) must not push "90 s old" past the next minute.
        const Date now = std::chrono::system_clock::now();
        // Each case starts with no settings, state or backups, so nothing from an earlier case
        // leaks in.
        fs::remove_all(home / ".config");
        fs::remove_all(home / ".local");
        fs::remove_all(home / "Downloads");
        // Without a settings file the command has never run for this user. The state is unknown
        // with exit 3, and the summary carries no "|" performance data.
        if (c.settingsFile) {
            settings.setLastCheck(now - 1h);
            // Every settings file carries a stored error, yet "fresh and complete" stays ok. So
            // the stored error alone does not lower the state.
            settings.setObject(Settings::Keys::lastError, "Der Server antwortet nicht.");
        }
        for (const Backup& backup : c.backups) {
            const fs::path path = backupFolder() / backup.name;
            settings.setObject(Settings::Keys::lastBackupFilename, backup.name);
            settings.setLastBackupCreated(now - backup.age);
            if (backup.onDisk)
                writeFile(path, backup.cutAfterDownload ? "short" : "ten bytes!");
            if (backup.verdict)
                verdicts.record({path, *verdictFromCode(*backup.verdict), now - backup.age});
        }
        if (c.runs) {
            const fs::path newest = backupFolder() / c.backups.back().name;
            // The recorded size of 10 matches "ten bytes!" exactly, so only the "short" file reads
            // as cut after download.
            runs.recordSuccess(now - c.runs->sinceSuccess, newest, 10);
            for (int failure = 0; failure < c.runs->failuresSince; ++failure)
                runs.recordFailure(now - 1h);
        }
        if (c.identity)
            TestPki::instance().install(*c.identity, IdentityFormat::pem,
                                        home / ".local/share/de.vendaro.Backup/identities", "buero.pem");

        // In JSON mode the exit code stays 0 whatever the state, since the state is in the
        // document. The text run below carries it in the exit code.
        const Result result = run("--status --json " + c.arguments);
        EXPECT_EQ(result.exitCode, 0) << "the state is in the document\n" << result.output;
        // With allow_exceptions false, bad output yields a discarded value instead of an
        // exception. is_object() then fails with the output printed.
        const auto document = nlohmann::json::parse(result.output, nullptr, false);
        ASSERT_TRUE(document.is_object()) << result.output;
        EXPECT_EQ(document["state"], c.state);
        EXPECT_EQ(document["exitCode"], c.exitCode);
        const auto& newest = document["newestBackup"];
        // A null newestBackup is compared as JSON null, which the cases without a backup expect.
        EXPECT_EQ(newest.is_null() ? nlohmann::json(nullptr) : newest["verdict"], c.newestVerdict);
        const auto& readable = document["newestReadableBackup"];
        EXPECT_EQ(readable.is_null() ? nlohmann::json(nullptr) : readable["file"], c.readableFile);
        if (!newest.is_null()) {
            EXPECT_EQ(newest["file"], c.backups.back().name);
            EXPECT_EQ(newest["path"], (backupFolder() / c.backups.back().name).string());
            // ageSeconds is measured when the command runs, a little after now, so it is allowed a
            // minute of slack.
            EXPECT_NEAR(newest["ageSeconds"].get<double>(),
                        static_cast<double>(std::chrono::seconds(c.backups.back().age).count()), 60);
            EXPECT_EQ(newest["exists"], c.backups.back().onDisk);
        }
        // The certificate object is null exactly when no identity was installed. Its expiry is
        // compared as whole seconds since the epoch.
        EXPECT_EQ(document["certificate"].is_null(), !c.identity);
        if (c.identity) {
            EXPECT_EQ(document["certificate"]["notAfterEpoch"],
                      std::chrono::duration_cast<std::chrono::seconds>(
                          TestPki::instance().notAfter(*c.identity).time_since_epoch())
                          .count());
        }
        EXPECT_EQ(document["lastSuccess"].is_null(), !c.runs);
        // Without recorded runs the count must be 0, not absent.
        EXPECT_EQ(document["consecutiveFailures"], c.runs ? c.runs->failuresSince : 0);

        const Result text = run("--status " + c.arguments);
        EXPECT_EQ(text.exitCode, c.exitCode) << text.output;
        // Maps each JSON state to the German word the text summary begins with. Any other state
        // counts as unknown.
        const std::string word = c.state == "ok"         ? "OK"
                                 : c.state == "warning"  ? "WARNUNG"
                                 : c.state == "critical" ? "KRITISCH"
                                                         : "UNBEKANNT";
        EXPECT_TRUE(text.output.starts_with("VENDARO BACKUP " + word + " - ")) << text.output;
        const std::string summary = text.output.substr(0, text.output.find('\n'));
        EXPECT_NE(summary.find(c.reason), std::string::npos) << summary;
        // The "|" starts the performance data. It appears whenever a settings file exists, even
        // with no backup yet, and never otherwise.
        EXPECT_EQ(summary.find('|') != std::string::npos, c.settingsFile) << "performance data: " << summary;
    }
}

// The JSON as the tools read it that monitoring scripts use: Debian's jq, whose fromdate takes
// no fractional seconds; and the node_exporter script built on it.
TEST_F(StatusVerifyCommandTest, JsonDatesAndMetricsReadByJq) {
    // All times derive from this single now, so each date and its epoch field describe the same
    // instant.
    const Date now = std::chrono::system_clock::now();
    settings.setObject(Settings::Keys::lastBackupFilename, "a.sql.gz");
    settings.setLastBackupCreated(now - 3h);
    settings.setLastCheck(now - 5min);
    writeFile(backupFolder() / "a.sql.gz", "ten bytes!");
    runs.recordSuccess(now - 2h, backupFolder() / "a.sql.gz", 10);
    runs.recordFailure(now - 1h);

    // jq's fromdate takes whole-second ISO 8601 dates, so every date string must parse and equal
    // its *Epoch field. One failure after the last success gives consecutiveFailures 1. All
    // results are joined into one line.
    const std::string checks =
        "[.state, (.newestBackup.created | fromdate) == .newestBackup.createdEpoch, "
        "(.lastSuccess | fromdate) == .lastSuccessEpoch, (.now | fromdate) == .nowEpoch, "
        "(.lastCheck | fromdate) == .lastCheckEpoch, .consecutiveFailures] | map(tostring) | join(\" \")";
    // With -e, jq's exit code turns nonzero when the last output is false or null. With -r, the
    // joined string is printed without quotes.
    const Result parsed = run("--status --json | jq -er '" + checks + "'");
    EXPECT_EQ(parsed.output, "ok true true true true 1\n");
    EXPECT_EQ(parsed.exitCode, 0);

    // The script, with this command in place of the installed one.
    const fs::path wrapper = home / "sync-command";
    // The wrapper lets the metrics script reach this build's command through VENDARO_BACKUP_SYNC
    // instead of an installed one.
    writeFile(wrapper, std::string("#!/bin/sh\nexec ") + VENDARO_SYNC_COMMAND + " \"$@\"\n");
    // owner_all sets the execute bit that exec from the script needs.
    fs::permissions(wrapper, fs::perms::owner_all);
    fs::create_directories(home / "textfile");
    const Result metrics = runLine("VENDARO_BACKUP_SYNC=" + wrapper.string() + " " + VENDARO_METRICS_SCRIPT + " " +
                                   (home / "textfile").string());
    EXPECT_EQ(metrics.exitCode, 0) << metrics.output;
    // Expected values: state 0 for ok, size 10 from the recorded run, NaN expiry because no
    // certificate was installed, and the last success as whole seconds of now - 2h.
    const std::string prom = readFile(home / "textfile/vendaro_backup.prom");
    for (const std::string& line :
         {std::string("vendaro_backup_state 0\n"), std::string("vendaro_backup_newest_size_bytes 10\n"),
          std::string("vendaro_backup_consecutive_failures 1\n"), std::string("vendaro_backup_newest_present 1\n"),
          std::string("vendaro_backup_certificate_expiry_timestamp_seconds NaN\n"),
          "vendaro_backup_last_success_timestamp_seconds " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>((now - 2h).time_since_epoch()).count()) +
              "\n"})
        EXPECT_NE(prom.find(line), std::string::npos) << line << prom;
    // Exactly one entry must remain in the textfile folder, so no intermediate file the script
    // used may be left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "textfile"), fs::directory_iterator()), 1)
        << "no temporary file left";
}

TEST_F(StatusVerifyCommandTest, VerifyJudgesByTheNewestBackup) {
    const std::string good = gzipped(sqlDumpText(100000, true));
    // A gzip file ends with an 8-byte trailer. Dropping 9 bytes ends the file inside the
    // compressed data, which is reported as cut off.
    const std::string cut = good.substr(0, good.size() - 9);
    const auto put = [&](const std::string& name, const std::string& bytes, std::chrono::hours age) {
        writeFile(backupFolder() / name, bytes);
        // Modification times set the order: a is 48 h old, b 24 h and the download part 1 h. The
        // damaged b is therefore the newest backup.
        fs::last_write_time(backupFolder() / name, fs::file_time_type::clock::now() - age);
    };
    struct Case {
        std::string name;
        std::string arguments;
        int exitCode;
        std::vector<std::string> lines; // each found in the output
    };
    fs::create_directories(backupFolder());
    // An empty backup folder has nothing to verify and fails with exit 1.
    EXPECT_EQ(run("--verify").exitCode, 1) << "no backup at all";

    put("a.sql.gz", good, 48h);
    put("b.sql.gz", cut, 24h);
    // The hidden .download file is the newest of all, yet every case below checks that its name
    // never appears in the output.
    put(".c.sql.gz.download", cut, 1h); // a download under way is not a backup
    const Case cases[] = {
        {"newest damaged",
         "--verify",
         1,
         {"a.sql.gz – ", " – lesbar, vollständig", "b.sql.gz – ", " – beschädigt: Datei ist abgeschnitten"}},
        {"named: the older good one", "--verify " + (backupFolder() / "a.sql.gz").string(), 0, {"a.sql.gz"}},
        {"named: one missing",
         "--verify " + (backupFolder() / "a.sql.gz").string() + " /nowhere.sql.gz",
         1,
         {"nowhere.sql.gz – keine lesbare Datei"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        for (const std::string& line : c.lines)
            EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
        EXPECT_EQ(result.output.find(".c.sql.gz"), std::string::npos);
    }
    // d is 2 h old and so becomes the newest. Being good, it lifts the result to exit 0 even
    // though b stays damaged.
    put("d.sql.gz", gzipped("SELECT 1;\n"), 2h);
    const Result fixed = run("--verify");
    EXPECT_EQ(fixed.exitCode, 0) << fixed.output;
    EXPECT_NE(fixed.output.find("d.sql.gz – "), std::string::npos);
    // "SELECT 1;" has no dump completion line, so the verdict stops at readable and does not claim
    // completeness.
    EXPECT_NE(fixed.output.find(" – lesbar\n"), std::string::npos) << "no completion line: no claim";
}

} // namespace
} // namespace vendaro
