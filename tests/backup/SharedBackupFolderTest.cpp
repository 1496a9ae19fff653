/*
 * Tests that runs sharing one backup folder are kept apart by a folder lock. The runs are either
 * two SyncService instances in one process or two sync-command processes sharing a home.
 * In-process runs start on the fixture's main loop and are judged by their outcomes, the server's
 * request counts and what is left in the folder. Further tests cover a lock folder that cannot be
 * made, and a service destroyed while its run waits for the lock. The command test spawns shells,
 * waits for their exit codes and reads their output files.
 */
#include "backup/SyncService.h"
#include "base/SerialQueue.h"
#include "files/FileChecks.h"
#include "support/GzipData.h"
#include "support/ServiceFixture.h"
#include "support/TestData.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// The process environment, passed to posix_spawn so the shell starts with it.
extern char** environ;

namespace vendaro {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kName = "nightly.sql.gz";

// Builds a manifest for kName whose digest and size are those of contents, so the downloaded file
// passes the checks.
std::string manifestFor(const std::string& contents) {
    return R"({"filename": ")" + std::string(kName) + R"(", "sha256": ")" + sha256Of(contents) + R"(", "size": )" +
           std::to_string(contents.size()) + R"(, "created": "2026-12-06T22:15:00Z"})";
}

// Sorted so the listing compares against a fixed vector.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs of two services of one process (the agent's, say, and a second one) on one backup folder.
class SharedBackupFolderTest : public ServiceFixture {
protected:
    // Each service gets its own SerialQueue, so two services run in parallel and meet only through
    // the shared locks folder.
    std::unique_ptr<SyncService> makeService(const fs::path& locks) {
        return std::make_unique<SyncService>(settings, *client, mainLoop, std::make_unique<SerialQueue>("Halvora.sync"),
                                             log, clock, locks);
    }

    // Starts every service's run at once and runs the main queue until all have ended.
    std::vector<SyncOutcome> syncAll(const std::vector<SyncService*>& services) {
        // outcomes is captured by reference; the loop quits when the last service has reported.
        std::vector<SyncOutcome> outcomes;
        mainLoop.post([&] {
            for (SyncService* service : services)
                service->sync([&](SyncOutcome outcome) {
                    outcomes.push_back(std::move(outcome));
                    if (outcomes.size() == services.size())
                        mainLoop.quit();
                });
        });
        // A fallback stop after 120 s: a run that never ends leaves fewer outcomes instead of a
        // hanging test.
        mainLoop.postAfter(120s, [&] { mainLoop.quit(); });
        mainLoop.run();
        return outcomes;
    }

    fs::path folder() { return settings.backupFolder(); }
};

// Without the lock both download, or one sweeps away the other's hidden file and fails.
TEST_F(SharedBackupFolderTest, SecondRunWaitsAndFindsTheBackupUpToDate) {
    const std::string contents = patternBytes(400000, 'w');
    server.putFile(std::string("backup/") + kName, contents);
    server.putFile("backup/manifest.json", manifestFor(contents));
    // 400000 bytes in 40000-byte chunks with 100 ms between them is 10 chunks, long enough for the
    // second run to reach the lock while the first holds it.
    server.setRule(std::string("backup/") + kName, {.chunkSize = 40000, .chunkDelay = 100ms}); // about a second
    // Both services use the same locks folder, so they contend for one lock.
    auto first = makeService(home / ".config/de.vendaro.Backup/locks");
    auto second = makeService(home / ".config/de.vendaro.Backup/locks");

    const auto outcomes = syncAll({first.get(), second.get()});

    ASSERT_EQ(outcomes.size(), 2u);
    // A multiset, because which service finishes first is not fixed.
    std::multiset<SyncOutcome::Kind> kinds;
    for (const auto& outcome : outcomes)
        kinds.insert(outcome.kind());
    EXPECT_EQ(kinds, (std::multiset{SyncOutcome::Kind::downloaded, SyncOutcome::Kind::upToDate}));
    // One request for the dump file: the second run did not download again.
    EXPECT_EQ(requestCount(std::string("backup/") + kName), 1u);
    EXPECT_EQ(sha256Hex(folder() / kName).value(), sha256Of(contents));
    EXPECT_TRUE(hiddenEntries(folder()).empty());
    EXPECT_FALSE(settings.stringForKey(Settings::Keys::lastError));
    EXPECT_EQ(settings.stringArrayForKey(Settings::Keys::downloadedFiles)->size(), 1u);
}

TEST_F(SharedBackupFolderTest, RunWhoseLockCannotBeCreatedStillDownloads) {
    const std::string contents = patternBytes(30000, 'n');
    server.putFile(std::string("backup/") + kName, contents);
    server.putFile("backup/manifest.json", manifestFor(contents));
    // A regular file stands where the lock folder's parent should be, so creating the lock folder
    // fails.
    writeFile(home / "not-a-folder", "x");
    auto service = makeService(home / "not-a-folder/locks");

    const auto outcomes = syncAll({service.get()});

    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind(), SyncOutcome::Kind::downloaded) << userMessage(outcomes[0].error());
    EXPECT_EQ(readFile(folder() / kName), contents);
    // The only log line is the verdict on the backup: these pattern bytes are not gzip.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Halvora: backup damaged: " + (folder() / kName).string()))
        << "the only line is on the backup (no gzip stream here), not a failure";
}

// The agent quits while its run waits for a folder another holds (a command run may take minutes):
// the service goes at once, while the other still holds the lock, and its run ends unrecorded.
TEST_F(SharedBackupFolderTest, ServiceDestroyedWhileItsRunWaitsForTheLockGoesAtOnce) {
    const fs::path locks = home / ".config/de.vendaro.Backup/locks";
    // The other holder takes the lock first, so the service's run must wait.
    FolderLock other = FolderLock::acquire(locks, folder(), FolderLock::Kind::backup);
    ASSERT_TRUE(other.held());
    auto service = makeService(locks);
    std::promise<void> waiting;
    // Set before sync so the promise is fulfilled once the run starts waiting; the test goes on
    // only after that.
    service->setLockWaitHandler([&] { waiting.set_value(); });
    bool completed = false;
    onMainQueue([&] {
        service->sync([&](SyncOutcome) { completed = true; });
        return true;
    });
    ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);

    // The service is destroyed on another thread, so this thread can time it with wait_for.
    auto destroyed = std::async(std::launch::async, [&] { service.reset(); });
    // A destruction that waits for the lock hangs here until the deadline.
    const bool goneWhileHeld = destroyed.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(goneWhileHeld) << "the service waited for the other holder";
    EXPECT_TRUE(other.held());
    // Released only after the timing check, so a destructor that waits for the lock would have
    // missed the deadline. destroyed.wait then ends the thread either way.
    other.release();
    destroyed.wait();

    // Runs the main loop briefly so that any callback already posted would run; completed must
    // stay false.
    mainLoop.postAfter(200ms, [&] { mainLoop.quit(); });
    mainLoop.run();
    EXPECT_FALSE(completed);
    EXPECT_FALSE(settings.lastCheck()) << "nothing recorded";
    EXPECT_FALSE(fs::exists(folder() / kName));
}

// The agent and the sync command from cron are two processes: only a lock both see keeps them
// apart. Both commands here share the user's home, so they share the settings and the locks.
class SharedBackupFolderCommandTest : public ::testing::Test {
protected:
    // Starts the command in the background; its output goes to outputFile.
    pid_t startCommand(const fs::path& outputFile) {
        // env -i gives the command a clean environment with only this home, its XDG folders and a
        // UTF-8 locale, so both commands share settings and locks. exec makes the spawned pid the
        // command's own.
        const std::string command = "exec env -i HOME=" + home.path().string() +
                                    " XDG_CONFIG_HOME=" + (home / ".config").string() +
                                    " XDG_DATA_HOME=" + (home / ".local/share").string() + " LANG=C.UTF-8 " +
                                    VENDARO_SYNC_COMMAND + " --server " + server.baseURL().text() + " --ca-file " +
                                    TestPki::instance().serverRoot().string() + " >" + outputFile.string() + " 2>&1";
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        pid_t pid = -1;
        // On failure pid stays -1, which exitCode turns into -1.
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            ADD_FAILURE() << "could not start the command";
        return pid;
    }

    static int exitCode(pid_t pid) {
        int status = 0;
        // Any exit that is not a normal one, or a failed wait, counts as -1.
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Counts the server's requests for one path; request paths carry a leading '/'.
    std::size_t requestCount(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.path == "/" + path ? 1 : 0;
        return count;
    }

    TempDir home;
    TempDir outputs;
    TestServer server;
};

TEST_F(SharedBackupFolderCommandTest, SecondCommandWaitsForTheFirstOnBothFolders) {
    // The command needs a client identity from its data folder to reach the server.
    TestPki::instance().install(TestIdentity::valid, IdentityFormat::p12,
                                home / ".local/share/de.vendaro.Backup/identities", "buero.p12");
    // 1 << 20 bytes sent in 32768-byte chunks with 100 ms delays is 32 chunks, about 3.2 s. The
    // report's 12000 bytes in 1000-byte chunks is 12 chunks, about 1.2 s.
    const std::string backup = readableDump(1 << 20, 'k'); // a failed test would make the command exit 1
    server.putFile(std::string("backup/") + kName, backup);
    server.putFile("backup/manifest.json", manifestFor(backup));
    server.setRule(std::string("backup/") + kName, {.chunkSize = 1 << 15, .chunkDelay = 100ms}); // about 3 s
    const std::string report = patternBytes(12000, 'r');
    server.putFile("reports/20261206-221500/umsatz.csv", report);
    server.putFile("reports/manifest.json", R"({"set": "20261206-221500", "created": "2026-12-06T22:15:00Z",
        "files": [{"name": "umsatz.csv", "size": 12000, "sha256": ")" +
                                                sha256Of(report) + "\"}]}");
    server.setRule("reports/20261206-221500/umsatz.csv", {.chunkSize = 1000, .chunkDelay = 100ms}); // about 1 s

    const pid_t first = startCommand(outputs / "first.txt");
    // The second starts once the first is downloading, whatever the machine's speed.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls every 20 ms until the first command has requested the dump, giving up after 60 s.
    while (requestCount(std::string("backup/") + kName) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const pid_t second = startCommand(outputs / "second.txt");

    EXPECT_EQ(exitCode(first), 0) << readFile(outputs / "first.txt");
    const int secondExit = exitCode(second);
    const std::string secondOutput = readFile(outputs / "second.txt");
    EXPECT_EQ(secondExit, 0) << secondOutput;
    // The second command must report the backup kName as up to date.
    EXPECT_NE(secondOutput.find("Backup ist aktuell: nightly.sql.gz"), std::string::npos) << secondOutput;

    // One request per file: the second command waited on both the backup and the report folder,
    // and then found both current.
    EXPECT_EQ(requestCount(std::string("backup/") + kName), 1u);
    EXPECT_EQ(requestCount("reports/20261206-221500/umsatz.csv"), 1u);
    const fs::path backupFolder = home / "Downloads/vendaro_backup";
    const fs::path reportFolder = home / "Downloads/Berichte";
    EXPECT_EQ(sha256Hex(backupFolder / kName).value(), sha256Of(backup));
    EXPECT_EQ(readFile(reportFolder / "2026-12-06_2215/umsatz.csv"), report);
    // The report folder holds only the set folder, with no hidden leftovers.
    EXPECT_EQ(entries(reportFolder), std::vector<std::string>{"2026-12-06_2215"}) << "one set, nothing hidden";
    EXPECT_EQ(entries(backupFolder), std::vector<std::string>{kName}) << "nothing hidden";
}

} // namespace
} // namespace vendaro
