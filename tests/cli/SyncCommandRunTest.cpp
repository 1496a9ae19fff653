#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace vendaro {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The command as a user runs it: its own process, the user's XDG folders, its exit code.
class SyncCommandRunTest : public ::testing::Test {
protected:
    struct Result {
        int exitCode;
        std::string output;
    };

    Result runCommand(const std::string& arguments) {
        const fs::path output = home / "output.txt";
        const std::string command =
            "env -i HOME=" + home.path().string() + " XDG_CONFIG_HOME=" + (home / ".config").string() +
            " XDG_DATA_HOME=" + (home / ".local/share").string() + " LANG=C.UTF-8 " + VENDARO_SYNC_COMMAND +
            " --server " + server.baseURL().text() + " --ca-file " + TestPki::instance().serverRoot().string() + " " +
            arguments + " >" + output.string() + " 2>&1";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(output)};
    }

    void installIdentity() {
        TestPki::instance().install(TestIdentity::valid, IdentityFormat::p12,
                                    home / ".local/share/de.vendaro.Backup/identities", "buero.p12");
    }

    void serveBackupAndReport() {
        const std::string backup(120000, 'x');
        server.putFile("backup/nightly.sql.gz", backup);
        server.putFile("backup/manifest.json", R"({"filename":"nightly.sql.gz","sha256":")" + sha256Of(backup) +
                                                   R"(","size":120000,"created":"2026-12-06T22:15:00Z"})");
        server.putFile("reports/20261206-221500/a.csv", "1;2\n");
        server.putFile("reports/manifest.json", R"({"set":"20261206-221500","created":"2026-12-06T22:15:00Z",
            "files":[{"name":"a.csv","size":4,"sha256":")" +
                                                    sha256Of("1;2\n") + R"("}]})");
    }

    TempDir home;
    TestServer server;
};

TEST_F(SyncCommandRunTest, DownloadsBackupAndReportThenFindsBothUpToDate) {
    installIdentity();
    serveBackupAndReport();

    const Result first = runCommand("");
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_NE(first.output.find("Backup heruntergeladen und geprüft"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("Bericht heruntergeladen und geprüft"), std::string::npos) << first.output;
    EXPECT_EQ(fs::file_size(home / "Downloads/vendaro_backup/nightly.sql.gz"), 120000u);
    EXPECT_EQ(readFile(home / "Downloads/Berichte/2026-12-06_2215/a.csv"), "1;2\n");
    EXPECT_TRUE(fs::exists(home / ".config/de.vendaro.Backup/settings.json"));

    // A second start reads what the first recorded: nothing is downloaded again.
    const auto requestsBefore = server.requests().size();
    const Result second = runCommand("");
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("Backup ist aktuell: nightly.sql.gz"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("Bericht ist aktuell: 20261206-221500"), std::string::npos) << second.output;
    EXPECT_EQ(server.requests().size(), requestsBefore + 2) << "two manifests, no file";
}

TEST_F(SyncCommandRunTest, FailureIsPrintedInGermanWithNonZeroExit) {
    serveBackupAndReport(); // but no identity installed
    const Result result = runCommand("");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find(
                  "Backup fehlgeschlagen: Client-Zertifikat fehlt: vendaro-backup-sync --import-identity DATEI"),
              std::string::npos)
        << result.output;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncCommandRunTest, GenerateAsksTheServerForANewSet) {
    installIdentity();
    server.putFile("reports/20261207-080000/b.csv", "3;4\n");
    server.setRule("reports/generate", {.body = R"({"set":"20261207-080000","created":"2026-12-07T08:00:00Z",
        "files":[{"name":"b.csv","size":4,"sha256":")" +
                                                sha256Of("3;4\n") + R"("}]})"});

    const Result result = runCommand("--generate");

    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(readFile(home / "Downloads/Berichte/2026-12-07_0800/b.csv"), "3;4\n");
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().front().path, "/reports/generate");
}

TEST_F(SyncCommandRunTest, BadUseExitsWithTwo) {
    EXPECT_EQ(runCommand("--bogus").exitCode, 2);
}

} // namespace
} // namespace vendaro
