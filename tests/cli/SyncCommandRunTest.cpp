#include "base/ByteCount.h"
#include "base/FileOps.h"
#include "base/FolderLock.h"
#include "errors/Error.h"
#include "platform/IdentityStore.h"
#include "support/GzipData.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestServer.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

    // The user's environment, and nothing else of the test's.
    std::string environment() const {
        return "env -i HOME=" + home.path().string() + " XDG_CONFIG_HOME=" + (home / ".config").string() +
               " XDG_DATA_HOME=" + (home / ".local/share").string() + " LANG=C.UTF-8 ";
    }

    // commandLine gets its stdout and stderr redirected: no terminal.
    Result run(const std::string& commandLine) {
        const fs::path output = home / "output.txt";
        const std::string command = commandLine + " >" + output.string() + " 2>&1";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(output)};
    }

    std::string syncCommand(const std::string& arguments) const {
        return std::string(VENDARO_SYNC_COMMAND) + " --server " + server.baseURL().text() + " --ca-file " +
               TestPki::instance().serverRoot().string() + " " + arguments;
    }

    Result runCommand(const std::string& arguments) { return run(environment() + syncCommand(arguments)); }

    // On a pseudo terminal of its own; typed is typed once the output shows when.
    Result runOnTerminal(const std::string& arguments, const std::string& when = "", const std::string& typed = "") {
        std::string pty = "python3 " + std::string(VENDARO_RUN_IN_PTY);
        if (!typed.empty())
            pty += " --when '" + when + "' --type '" + typed + "'";
        return run(environment() + pty + " -- " + arguments);
    }

    fs::path identityFolder() const { return home / ".local/share/de.vendaro.Backup/identities"; }

    void installIdentity() {
        TestPki::instance().install(TestIdentity::valid, IdentityFormat::p12, identityFolder(), "buero.p12");
    }

    void serveBackupAndReport() {
        const std::string backup = readableDump(120000, 'x');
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
    // The set's folder, as the download line names it, not the server's name for the set.
    EXPECT_NE(
        second.output.find("Bericht ist aktuell: " + (home / "Downloads/Berichte/2026-12-06_2215").string() + "\n"),
        std::string::npos)
        << second.output;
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

// Under cron every line is mailed: without a terminal there is no progress at all, and with
// --quiet nothing but failures.
TEST_F(SyncCommandRunTest, WithoutATerminalOnlyOutcomesAndWithQuietOnlyFailures) {
    serveBackupAndReport();

    const Result failedQuietly = runCommand("--quiet"); // no identity yet
    EXPECT_EQ(failedQuietly.exitCode, 1);
    const std::string missing = userMessage(AppError::noIdentity());
    EXPECT_EQ(failedQuietly.output,
              "Backup fehlgeschlagen: " + missing + "\nBericht fehlgeschlagen: " + missing + "\n");

    installIdentity();
    const Result downloaded = runCommand("");
    EXPECT_EQ(downloaded.exitCode, 0);
    EXPECT_EQ(std::count(downloaded.output.begin(), downloaded.output.end(), '\n'), 2) << downloaded.output;
    EXPECT_EQ(downloaded.output.find('%'), std::string::npos) << downloaded.output;
    EXPECT_EQ(downloaded.output.find('\r'), std::string::npos) << downloaded.output;

    server.putFile("backup/nightly.sql.gz", readableDump(120000, 'y'));
    server.putFile("backup/manifest.json", R"({"filename":"nightly.sql.gz","sha256":")" +
                                               sha256Of(readableDump(120000, 'y')) +
                                               R"(","size":120000,"created":"2026-12-07T22:15:00Z"})");
    const Result quiet = runCommand("--quiet");
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.output, "");
    EXPECT_EQ(readFile(home / "Downloads/vendaro_backup/nightly.sql.gz"), readableDump(120000, 'y'));
}

TEST_F(SyncCommandRunTest, OnATerminalTheDownloadShowsAProgressBar) {
    installIdentity();
    serveBackupAndReport();
    const Result result = runOnTerminal(syncCommand(""));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // A line redrawn in place: "\r", the bar, "erase to end of line".
    EXPECT_NE(result.output.find(" % ["), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(" von 120 KB"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\033[K"), std::string::npos) << result.output;
}

TEST_F(SyncCommandRunTest, AnUnreadableTrustAnchorIsNamed) {
    const Result result = run(environment() + VENDARO_SYNC_COMMAND + " --server " + server.baseURL().text() +
                              " --ca-file " + (home / "missing.pem").string());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("Das Stammzertifikat " + (home / "missing.pem").string() +
                                 " kann nicht gelesen werden. Bitte Pfad und Leserechte prüfen."),
              std::string::npos)
        << result.output;
    EXPECT_TRUE(server.requests().empty());
}

// The password is asked on the terminal, not echoed, and the identity then serves a run.
TEST_F(SyncCommandRunTest, ImportsAProtectedIdentityWithThePasswordTypedOnTheTerminal) {
    const fs::path file = TestPki::instance().file(TestIdentity::valid, IdentityFormat::p12WithPassword);
    const Result result = runOnTerminal(std::string(VENDARO_SYNC_COMMAND) + " --import-identity " + file.string(),
                                        "Passwort f\u00fcr " + file.filename().string() + ": ", "secret\n");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("secret"), std::string::npos) << "echoed: " << result.output;
    EXPECT_NE(result.output.find("Zertifikat importiert: Valid Client"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Wird f\u00fcr die Verbindung zum Server verwendet."), std::string::npos)
        << result.output;

    serveBackupAndReport();
    EXPECT_EQ(runCommand("--quiet").exitCode, 0);
}

TEST_F(SyncCommandRunTest, ImportWithoutATerminalFailsForAProtectedFile) {
    const fs::path file = TestPki::instance().file(TestIdentity::valid, IdentityFormat::p12WithPassword);
    // setsid: no controlling terminal, as under cron, even when the tests run from one.
    const Result result = run(environment() + "setsid -w " + VENDARO_SYNC_COMMAND + " --import-identity " +
                              file.string() + " </dev/null");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("nicht importiert"), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(identityFolder()));

    const Result quiet =
        run(environment() + "setsid -w " + VENDARO_SYNC_COMMAND + " --import-identity " +
            TestPki::instance().file(TestIdentity::valid, IdentityFormat::pem).string() + " --quiet </dev/null");
    EXPECT_EQ(quiet.exitCode, 0) << quiet.output;
    EXPECT_EQ(quiet.output, "");
    EXPECT_EQ(loadIdentityCandidates(identityFolder()).size(), 1u);
}

// Another run holds the backup folder: on a terminal the command says that it waits, once,
// then does its work when the other run is done.
TEST_F(SyncCommandRunTest, OnATerminalTheCommandSaysThatItWaitsForAnotherRun) {
    installIdentity();
    serveBackupAndReport();
    const fs::path locks = home / ".config/de.vendaro.Backup/locks";
    FolderLock other = FolderLock::acquire(locks, home / "Downloads/vendaro_backup", FolderLock::Kind::backup);
    ASSERT_TRUE(other.held());

    std::optional<Result> result;
    std::thread command([&] { result = runOnTerminal(syncCommand("")); });
    // The kernel lists a blocked flock(2) with "->" and the file's inode: the command waits now.
    struct stat lockFile {};
    ASSERT_EQ(::stat(FolderLock::lockFile(locks, home / "Downloads/vendaro_backup", FolderLock::Kind::backup).c_str(),
                     &lockFile),
              0);
    const std::string inode = ":" + std::to_string(lockFile.st_ino) + " ";
    const auto waiting = [&] {
        std::istringstream lines(readFile("/proc/locks"));
        for (std::string line; std::getline(lines, line);)
            if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        return false;
    };

    for (int i = 0; i < 600 && !waiting(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(waiting());
    other.release();
    command.join();

    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0) << result->output;
    const std::string line = "Warte auf die laufende Synchronisierung …";
    const auto first = result->output.find(line);
    EXPECT_NE(first, std::string::npos) << result->output;
    EXPECT_EQ(result->output.find(line, first + 1), std::string::npos) << "once";
    EXPECT_LT(first, result->output.find("Backup heruntergeladen")) << result->output;

    // Without a terminal (cron) the line is not printed.
    FolderLock again = FolderLock::acquire(locks, home / "Downloads/vendaro_backup", FolderLock::Kind::backup);
    std::optional<Result> quiet;
    std::thread cron([&] { quiet = runCommand(""); });
    for (int i = 0; i < 600 && !waiting(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again.release();
    cron.join();
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->exitCode, 0) << quiet->output;
    EXPECT_EQ(quiet->output.find("Warte"), std::string::npos) << quiet->output;
}

// Cron mails a damaged download even with --quiet; the file is installed all the same, and the
// status the monitoring asks for afterwards says so without a request.
TEST_F(SyncCommandRunTest, ADamagedDownloadIsInstalledAndReportedAsAFailure) {
    installIdentity();
    serveBackupAndReport();
    const std::string good = gzipped(sqlDumpText(50000, true));
    const std::string cut = good.substr(0, good.size() / 2); // inside the deflate data
    server.putFile("backup/nightly.sql.gz", cut);
    server.putFile("backup/manifest.json", R"({"filename":"nightly.sql.gz","sha256":")" + sha256Of(cut) +
                                               R"(","size":)" + std::to_string(cut.size()) +
                                               R"(,"created":"2026-12-06T22:15:00Z"})");
    const Result result = runCommand("--quiet");
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("Backup heruntergeladen, aber beschädigt (Datei ist abgeschnitten): " +
                                 (home / "Downloads/vendaro_backup/nightly.sql.gz").string()),
              std::string::npos)
        << result.output;
    EXPECT_EQ(readFile(home / "Downloads/vendaro_backup/nightly.sql.gz"), cut);

    const std::size_t requests = server.requests().size();
    const Result status = run(environment() + VENDARO_SYNC_COMMAND + " --status");
    EXPECT_EQ(status.exitCode, 2) << status.output; // damaged, nothing readable before it (and old)
    EXPECT_TRUE(status.output.starts_with("VENDARO BACKUP KRITISCH - Neuestes Backup beschädigt")) << status.output;
    EXPECT_EQ(server.requests().size(), requests) << "no request";
}

// The backup folder on a small disk of its own: a tmpfs mounted over Downloads in a private mount
// namespace, which a holder process keeps alive between the runs (root only). The runs enter it;
// the test reaches its files through the holder's /proc root.
class SmallDiskTest : public SyncCommandRunTest {
protected:
    static constexpr std::int64_t kDiskBytes = std::int64_t{80} << 20;
    static constexpr std::int64_t kBackupBytes = std::int64_t{8} << 20;
    static constexpr std::int64_t kCut = std::int64_t{4} << 20;

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a small disk needs root";
        if (std::system("command -v unshare >/dev/null && command -v nsenter >/dev/null") != 0)
            GTEST_SKIP() << "no unshare or nsenter";
        fs::create_directories(home / "Downloads");
        const fs::path ready = home / "disk-mounted";
        const std::string script = "mount -t tmpfs -o size=" + std::to_string(kDiskBytes) +
                                   ",mode=0700 vendaro-small-disk \"$1\" && : >\"$2\" && exec sleep 600";
        const std::string downloads = (home / "Downloads").string();
        const char* argv[] = {"unshare",      "--mount", "--propagation",   "private",     "--",   "sh", "-c",
                              script.c_str(), "sh",      downloads.c_str(), ready.c_str(), nullptr};
        ASSERT_EQ(::posix_spawnp(&holder, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        for (int i = 0; i < 200 && !fs::exists(ready); ++i) {
            if (::waitpid(holder, nullptr, WNOHANG) == holder) {
                holder = -1;
                GTEST_SKIP() << "no tmpfs in a private mount namespace here";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(fs::exists(ready));
        installIdentity();
        backup = readableDump(kBackupBytes, 'd');
        server.putFile("backup/nightly.sql.gz", backup);
        server.putFile("backup/manifest.json", R"({"filename":"nightly.sql.gz","sha256":")" + sha256Of(backup) +
                                                   R"(","size":)" + std::to_string(kBackupBytes) +
                                                   R"(,"created":"2026-12-06T22:15:00Z"})");
        server.putFile("reports/manifest.json", R"({"set":"20261206-221500","created":"2026-12-06T22:15:00Z",
            "files":[]})");
    }

    void TearDown() override {
        if (holder > 0) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
    }

    Result runOnSmallDisk() {
        // -r -w: entering a mount namespace puts a process at that namespace's own root, which
        // inside a chroot (scripts/chroot.sh) is the host's; the holder's root and folder are ours.
        return run("nsenter -t " + std::to_string(holder) + " -m -r -w -- " + environment() + syncCommand(""));
    }

    // A path of the home as the runs see it.
    fs::path seen(const fs::path& path) const {
        return fs::path("/proc/" + std::to_string(holder) + "/root") / path.relative_path();
    }
    fs::path folder() const { return home / "Downloads/vendaro_backup"; }
    fs::path part() const { return seen(folder() / ".nightly.sql.gz.download"); }
    fs::path binding() const { return seen(folder() / ".nightly.sql.gz.download.resume"); }
    fs::path filler() const { return seen(home / "Downloads/other-program.bin"); }

    std::int64_t available() const {
        struct statvfs disk {};
        EXPECT_EQ(::statvfs(seen(folder()).c_str(), &disk), 0);
        return static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
    }

    // Another program's file of up to bytes (as much as the disk takes when more).
    void growFiller(std::int64_t bytes) {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(1 << 20, 'o');
        while (bytes > 0) {
            const ssize_t written = ::write(fd, block.data(), std::min<std::int64_t>(bytes, block.size()));
            if (written <= 0)
                break;
            bytes -= written;
        }
        ::close(fd);
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(seen(folder())))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<RequestRecord> backupRequests() const {
        std::vector<RequestRecord> found;
        for (const auto& request : server.requests())
            if (request.path == "/backup/nightly.sql.gz")
                found.push_back(request);
        return found;
    }

    // A run the server cuts at kCut: it fails and keeps the part for the next run.
    void cutDownload() {
        server.setRule("backup/nightly.sql.gz", {.cutAt = kCut});
        const Result cut = runOnSmallDisk();
        server.clearRules();
        ASSERT_EQ(cut.exitCode, 1) << cut.output;
        ASSERT_EQ(fs::file_size(part()), static_cast<std::uintmax_t>(kCut));
        ASSERT_TRUE(fs::exists(binding()));
    }

    std::string spaceMessage(std::int64_t missing) const {
        return "Nicht genug freier Speicherplatz im Ordner " + folder().string() + ": benötigt " +
               formatByteCount(missing + kFreeSpaceMargin) + " (mit Reserve), frei ";
    }

    pid_t holder = -1;
    std::string backup;
};

// The disk filled up after the cut: the rest is not asked for, nothing is installed, and the
// kept part waits, as it counts against the free space the rest needs. Once there is room for
// the rest (though not for the whole backup) the next run goes on from it.
TEST_F(SmallDiskTest, ARestTheFullDiskCannotTakeIsNotAskedForAndThePartWaits) {
    cutDownload();
    const std::int64_t rest = kBackupBytes - kCut;
    growFiller(available() - (rest + kFreeSpaceMargin) + (std::int64_t{2} << 20));
    const std::size_t requests = backupRequests().size();

    const Result full = runOnSmallDisk();

    EXPECT_EQ(full.exitCode, 1) << full.output;
    EXPECT_NE(full.output.find(spaceMessage(rest)), std::string::npos) << full.output;
    EXPECT_EQ(backupRequests().size(), requests) << "the rest was not asked for";
    EXPECT_EQ(entries(), (std::vector<std::string>{".nightly.sql.gz.download", ".nightly.sql.gz.download.resume"}));
    EXPECT_EQ(fs::file_size(part()), static_cast<std::uintmax_t>(kCut));

    // Room for the rest, not for all of it: only the kept part's counting lets the run through.
    fs::resize_file(filler(), fs::file_size(filler()) - (std::int64_t{4} << 20));
    ASSERT_GE(available(), rest + kFreeSpaceMargin);
    ASSERT_LT(available(), kBackupBytes + kFreeSpaceMargin);

    const Result resumed = runOnSmallDisk();

    EXPECT_EQ(resumed.exitCode, 0) << resumed.output;
    ASSERT_EQ(backupRequests().size(), requests + 1);
    EXPECT_EQ(backupRequests().back().range, "bytes=" + std::to_string(kCut) + "-");
    EXPECT_EQ(entries(), std::vector<std::string>{"nightly.sql.gz"});
    EXPECT_TRUE(readFile(seen(folder() / "nightly.sql.gz")) == backup);
}

// Something else fills the disk while the rest arrives: the write fails, the run says that the
// disk is too full, nothing is installed, and the part goes, so that the backup's bytes do not
// keep the disk full. Once there is room again the next run fetches the whole backup.
TEST_F(SmallDiskTest, ADiskThatFillsUpWhileTheRestArrivesFailsWithTheSpaceMessageAndFreesThePart) {
    cutDownload();
    server.setRule("backup/nightly.sql.gz", {.chunkSize = 64 * 1024, .chunkDelay = std::chrono::milliseconds(25)});
    std::optional<Result> result;
    std::thread resumed([&] { result = runOnSmallDisk(); });
    for (int i = 0; i < 6000 && fs::exists(part()) && fs::file_size(part()) <= static_cast<std::uintmax_t>(kCut); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    growFiller(kDiskBytes); // all there is
    resumed.join();
    server.clearRules();

    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 1) << result->output;
    ASSERT_EQ(backupRequests().size(), 2u);
    EXPECT_EQ(backupRequests().back().range, "bytes=" + std::to_string(kCut) + "-");
    EXPECT_NE(result->output.find(spaceMessage(kBackupBytes)), std::string::npos) << result->output;
    EXPECT_TRUE(entries().empty()) << "no part, no binding, no backup";

    fs::remove(filler());
    const Result again = runOnSmallDisk();

    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(backupRequests().back().range, "") << "the whole backup";
    EXPECT_EQ(entries(), std::vector<std::string>{"nightly.sql.gz"});
    EXPECT_TRUE(readFile(seen(folder() / "nightly.sql.gz")) == backup);
}

} // namespace
} // namespace vendaro
