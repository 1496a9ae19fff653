// --status and --verify as a monitoring system or an administrator runs them: their own
// process, the user's XDG folders with real state files, the exit code.
#include "backup/BackupVerdicts.h"
#include "settings/JsonSettingsFile.h"
#include "settings/Settings.h"
#include "support/GzipData.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

namespace vendaro {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StatusVerifyCommandTest : public ::testing::Test {
protected:
    struct Result {
        int exitCode;
        std::string output;
    };

    Result run(const std::string& arguments) {
        const fs::path output = home / "output.txt";
        const std::string command = "env -i HOME=" + home.path().string() + " LANG=C.UTF-8 TZ=UTC " +
                                    VENDARO_SYNC_COMMAND + " " + arguments + " >" + output.string() + " 2>&1";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(output)};
    }

    fs::path backupFolder() const { return home / "Downloads/vendaro_backup"; }

    TempDir home;
    JsonSettingsFile store{home / ".config/de.vendaro.Backup/settings.json"};
    Settings settings{store, home / "Downloads"};
    BackupVerdicts verdicts{home / ".local/state/de.vendaro.Backup/backups.json"};
};

TEST_F(StatusVerifyCommandTest, StatusStatesExitCodesAndJsonFields) {
    const Date now = std::chrono::system_clock::now();
    struct Backup {
        std::string name;
        std::chrono::hours age;
        std::optional<std::string> verdict; // none: not tested
    };
    struct Case {
        std::string name;
        bool settingsFile;
        std::vector<Backup> backups; // oldest first; the last is the newest, recorded as such
        int exitCode;
        std::string state;
        nlohmann::json newestVerdict; // "newestBackup.verdict", null without one
        nlohmann::json readableFile;  // "newestReadableBackup.file"
    };
    const Case cases[] = {
        {"never ran for this user", false, {}, 3, "unknown", nullptr, nullptr},
        {"no backup yet", true, {}, 2, "critical", nullptr, nullptr},
        {"fresh and complete", true, {{"a.sql.gz", 3h, "complete"}}, 0, "ok", "complete", "a.sql.gz"},
        {"fresh, not tested", true, {{"a.sql.gz", 3h, std::nullopt}}, 0, "ok", "untested", nullptr},
        {"older than 26 hours", true, {{"a.sql.gz", 27h, "readable"}}, 1, "warning", "readable", "a.sql.gz"},
        {"damaged, an older one readable",
         true,
         {{"a.sql.gz", 30h, "complete"}, {"b.sql.gz", 5h, "damaged:truncated"}},
         1,
         "warning",
         "damaged",
         "a.sql.gz"},
        {"damaged, none readable", true, {{"b.sql.gz", 5h, "damaged:notGzip"}}, 2, "critical", "damaged", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / ".config");
        fs::remove_all(home / ".local");
        if (c.settingsFile) {
            settings.setLastCheck(now - 1h);
            settings.setObject(Settings::Keys::lastError, "Der Server antwortet nicht.");
        }
        for (const Backup& backup : c.backups) {
            settings.setObject(Settings::Keys::lastBackupFilename, backup.name);
            settings.setLastBackupCreated(now - backup.age);
            if (backup.verdict)
                verdicts.record({backupFolder() / backup.name, *verdictFromCode(*backup.verdict), now - backup.age});
        }

        const Result result = run("--status --json");
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        const auto document = nlohmann::json::parse(result.output, nullptr, false);
        ASSERT_TRUE(document.is_object()) << result.output;
        EXPECT_EQ(document["state"], c.state);
        EXPECT_EQ(document["exitCode"], c.exitCode);
        EXPECT_TRUE(document["summary"].is_string());
        const auto& newest = document["newestBackup"];
        EXPECT_EQ(newest.is_null() ? nlohmann::json(nullptr) : newest["verdict"], c.newestVerdict);
        const auto& readable = document["newestReadableBackup"];
        EXPECT_EQ(readable.is_null() ? nlohmann::json(nullptr) : readable["file"], c.readableFile);
        if (!newest.is_null()) {
            EXPECT_EQ(newest["file"], c.backups.back().name);
            EXPECT_EQ(newest["path"], (backupFolder() / c.backups.back().name).string());
            EXPECT_NEAR(newest["ageSeconds"].get<double>(),
                        static_cast<double>(std::chrono::seconds(c.backups.back().age).count()), 60);
            EXPECT_EQ(newest["damage"].is_null(), newest["verdict"] != "damaged");
        }
        for (const char* field : {"stale", "lastReportSet", "lastCheck", "lastError", "lastReportError"})
            EXPECT_TRUE(document.contains(field)) << field;
        EXPECT_EQ(document["lastError"].is_null(), !c.settingsFile);

        const Result text = run("--status");
        EXPECT_EQ(text.exitCode, c.exitCode);
        const std::string word = c.state == "ok"         ? "OK: "
                                 : c.state == "warning"  ? "WARNUNG: "
                                 : c.state == "critical" ? "KRITISCH: "
                                                         : "UNBEKANNT: ";
        EXPECT_TRUE(text.output.starts_with(word)) << text.output;
    }
}

TEST_F(StatusVerifyCommandTest, VerifyJudgesByTheNewestBackup) {
    const std::string good = gzipped(sqlDumpText(100000, true));
    const std::string cut = good.substr(0, good.size() - 9);
    const auto put = [&](const std::string& name, const std::string& bytes, std::chrono::hours age) {
        writeFile(backupFolder() / name, bytes);
        fs::last_write_time(backupFolder() / name, fs::file_time_type::clock::now() - age);
    };
    struct Case {
        std::string name;
        std::string arguments;
        int exitCode;
        std::vector<std::string> lines; // each found in the output
    };
    fs::create_directories(backupFolder());
    EXPECT_EQ(run("--verify").exitCode, 1) << "no backup at all";

    put("a.sql.gz", good, 48h);
    put("b.sql.gz", cut, 24h);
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
    put("d.sql.gz", gzipped("SELECT 1;\n"), 2h);
    const Result fixed = run("--verify");
    EXPECT_EQ(fixed.exitCode, 0) << fixed.output;
    EXPECT_NE(fixed.output.find("d.sql.gz – "), std::string::npos);
    EXPECT_NE(fixed.output.find(" – lesbar\n"), std::string::npos) << "no completion line: no claim";
}

} // namespace
} // namespace vendaro
