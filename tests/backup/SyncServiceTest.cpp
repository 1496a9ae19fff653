/*
 * Drives SyncService end to end against a local test server through ServiceFixture: each test
 * serves a manifest and a backup, runs sync on the main loop until its completion fires, then
 * checks the outcome, the folder, the stored settings, the server's request log and the system
 * log. The cases cover a first download, the up-to-date fast path, manifest and transfer failures,
 * identity and trust checks, dropped concurrent calls, rotation of downloaded files, the
 * free-space check and resuming cut downloads from a hidden part plus its binding file. All tests
 * share the fixture's settings, clock and server, so loops over cases reset rules and files before
 * each case.
 */
#include "backup/SyncService.h"
#include "base/FileOps.h"
#include "base/SerialQueue.h"
#include "files/FileChecks.h"
#include "support/ServiceFixture.h"
#include "support/TestData.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vendaro {
namespace {

using namespace test;

// Reads the modification time in whole seconds; the nanosecond part is dropped, and a failed stat
// leaves the zeroed struct, so the epoch comes back.
Date modificationTime(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
}

// Default created time of served manifests; a successful run turns it into both the file's
// modification time and the recorded backup time.
constexpr const char* kCreated = "2026-12-06T22:15:00Z";

class SyncServiceTest : public ServiceFixture {
protected:
    // Builds the service on the fixture's settings, client, main loop, log and clock, with its own
    // serial work queue and a lock folder under the fake home.
    SyncServiceTest() {
        service =
            std::make_unique<SyncService>(settings, *client, mainLoop, std::make_unique<SerialQueue>("Halvora.sync"),
                                          log, clock, home / ".config/de.vendaro.Backup/locks");
    }

    // Serves a backup and the manifest that names it; the manifest may lie about it.
    void serveBackup(const std::string& name, const std::string& contents, std::string digest = {},
                     std::int64_t size = -1, const std::string& created = kCreated) {
        // Stored under backup/, the path that later rules and request counts refer to.
        server.putFile("backup/" + name, contents);
        // An empty digest means the true digest of the contents is announced.
        if (digest.empty())
            digest = upperCase(sha256Of(contents)); // announced in upper case: must still match
        // A negative size means the real length is announced; tests pass other sizes to force a
        // size mismatch or a free-space failure.
        if (size < 0)
            size = static_cast<std::int64_t>(contents.size());
        // The JSON is built by hand; the unknown "extra" member checks that extra keys do not make
        // a manifest invalid.
        server.putFile("backup/manifest.json", R"({"filename": ")" + name + R"(", "sha256": ")" + digest +
                                                   R"(", "size": )" + std::to_string(size) + R"(, "created": ")" +
                                                   created + R"(", "extra": [1, 2]})");
    }

    // Blocks in runUntilDone until the service calls its completion, then returns the outcome it
    // was given.
    SyncOutcome sync() {
        return runUntilDone<SyncOutcome>([&](auto done) { service->sync(done); });
    }

    std::filesystem::path folder() { return settings.backupFolder(); }

    std::unique_ptr<SyncService> service;
};

// The stale error stored before the run must be cleared by the successful one.
TEST_F(SyncServiceTest, DownloadsVerifiesInstallsAndRecordsABackup) {
    // 300000 patterned bytes are no gzip stream, so the install succeeds but logs one warning
    // about the content check.
    const std::string contents = patternBytes(300000, 'a');
    serveBackup("db-2026-12-06.sql.gz", contents);
    settings.setObject(Settings::Keys::lastError, AppError::noIdentity().errorDescription());
    settings.setObject(Settings::Keys::lastErrorKind, errorKind(AppError::noIdentity()));

    const SyncOutcome outcome = sync();

    // On failure, prints the user message so the reason shows in the test output.
    ASSERT_EQ(outcome.kind(), SyncOutcome::Kind::downloaded) << userMessage(outcome.error());
    const auto destination = home / "Downloads/vendaro_backup/db-2026-12-06.sql.gz";
    EXPECT_EQ(outcome.location(), destination);
    EXPECT_EQ(readFile(destination), contents);
    // The file carries the manifest's created time, not the time of the download.
    EXPECT_EQ(modificationTime(destination), parseInternetDateTime(kCreated));
    EXPECT_TRUE(hiddenEntries(folder()).empty()) << "the temporary file is gone";

    EXPECT_EQ(settings.stringForKey(Settings::Keys::lastBackupFilename), "db-2026-12-06.sql.gz");
    EXPECT_EQ(settings.stringForKey(Settings::Keys::lastBackupSHA256), sha256Of(contents)) << "lower case";
    EXPECT_EQ(settings.lastBackupCreated(), parseInternetDateTime(kCreated));
    // The fixture clock is fixed, so the check time can be compared exactly.
    EXPECT_EQ(settings.lastCheck(), clock.now());
    EXPECT_FALSE(settings.stringForKey(Settings::Keys::lastError));
    EXPECT_FALSE(settings.stringForKey(Settings::Keys::lastErrorKind));
    EXPECT_EQ(settings.stringArrayForKey(Settings::Keys::downloadedFiles), StringList{destination.string()});
    // The running flag is read on the main queue and must be cleared once the completion has
    // fired.
    EXPECT_FALSE(onMainQueue([&] { return service->isRunning(); }));
    // One line on the backup (this one is no gzip stream: a warning), and no error.
    ASSERT_EQ(log.lines().size(), 1u);
    // The warning names the installed path and the text of the outcome's verdict.
    EXPECT_EQ(log.lines()[0],
              "Halvora: backup damaged: " + destination.string() + ": " + verdictText(*outcome.verdict()));
    EXPECT_EQ(log.priorities(), std::vector{SystemLog::Priority::warning});
}

// Catches a fast path that reads the file anyway, or one that trusts the wrong record.
TEST_F(SyncServiceTest, UpToDateFastPathNeedsOneRequestAndNoRead) {
    const std::string contents = patternBytes(50000, 'b');
    serveBackup("daily.sql.gz", contents);
    // The first run downloads and records name, digest and size.
    ASSERT_EQ(sync().kind(), SyncOutcome::Kind::downloaded);
    const auto destination = folder() / "daily.sql.gz";

    // Same size, other bytes: only a read of the file could notice.
    writeFile(destination, patternBytes(50000, 'z'));
    // Counts requests before the second run so only its own requests are compared.
    const auto before = server.requests().size();
    const SyncOutcome outcome = sync();

    EXPECT_EQ(outcome.kind(), SyncOutcome::Kind::upToDate);
    // Exactly one new request: the manifest; reading the file would have noticed the changed bytes
    // and led to a download.
    EXPECT_EQ(server.requests().size(), before + 1) << "the manifest only";
    // The downloaded list still has one entry; an up-to-date run adds none.
    EXPECT_EQ(settings.stringArrayForKey(Settings::Keys::downloadedFiles)->size(), 1u);
}

TEST_F(SyncServiceTest, FileFoundWithoutRecordIsHashedOnceAndThenRecorded) {
    const std::string contents = patternBytes(70000, 'c');
    serveBackup("found.sql.gz", contents);
    writeFile(folder() / "found.sql.gz", contents); // e.g. the folder was changed to one holding it

    const SyncOutcome outcome = sync();

    EXPECT_EQ(outcome.kind(), SyncOutcome::Kind::upToDate);
    // The file already on disk matches, so the backup itself is never requested.
    EXPECT_EQ(requestCount("backup/found.sql.gz"), 0u);
    // Hashing the found file gives the digest that is now recorded.
    EXPECT_EQ(settings.stringForKey(Settings::Keys::lastBackupSHA256), sha256Of(contents));
    // A found file is not added to the downloaded list, so rotation will never delete it.
    EXPECT_FALSE(settings.stringArrayForKey(Settings::Keys::downloadedFiles)) << "found, not downloaded";
}

TEST_F(SyncServiceTest, ChangedFileIsReplacedAndListedOnce) {
    const std::string contents = patternBytes(40000, 'd');
    serveBackup("same.sql.gz", contents);
    ASSERT_EQ(sync().kind(), SyncOutcome::Kind::downloaded);
    const auto destination = folder() / "same.sql.gz";
    // A size other than the manifest's makes the recorded backup stale, so the next run downloads
    // again.
    writeFile(destination, "damaged"); // a different size

    const SyncOutcome outcome = sync();

    ASSERT_EQ(outcome.kind(), SyncOutcome::Kind::downloaded);
    EXPECT_EQ(readFile(destination), contents);
    // The same path is listed once, not added a second time.
    EXPECT_EQ(settings.stringArrayForKey(Settings::Keys::downloadedFiles), StringList{destination.string()});
}

// Every manifest reply that is not a usable manifest: the run fails with its own error,
// nothing is downloaded and the record of the installed backup stays.
TEST_F(SyncServiceTest, ManifestRepliesMapToTheirErrors) {
    struct Case {
        const char* name;
        Rule rule;
        Error expected;
    };
    // A 500 with a manifest-like body still fails on its status; a name with a slash and a size
    // given as a string fail validation.
    const Case cases[] = {
        {"429", {.status = 429}, AppError::rateLimited()},
        {"503", {.status = 503}, AppError::http(503)},
        {"500 with a JSON body", {.status = 500, .body = R"({"filename":"x.sql.gz"})"}, AppError::http(500)},
        {"HTML page", {.body = "<html><body>Wartung</body></html>"}, AppError::invalidManifest()},
        {"empty body", {.body = ""}, AppError::invalidManifest()},
        {"name with a slash",
         {.body = R"({"filename":"../x.sql.gz","sha256":")" + std::string(64, 'a') + R"(","size":1,"created":"x"})"},
         AppError::invalidManifest()},
        {"size as a string",
         {.body = R"({"filename":"x.sql.gz","sha256":")" + std::string(64, 'a') + R"(","size":"1","created":"x"})"},
         AppError::invalidManifest()},
    };
    // Record of an earlier backup that every failing case must leave as it was.
    settings.setObject(Settings::Keys::lastBackupFilename, std::string("old.sql.gz"));
    // Each case replaces the manifest rule on the same server and runs a full sync.
    for (const auto& [name, rule, expected] : cases) {
        server.setRule("backup/manifest.json", rule);
        const SyncOutcome outcome = sync();
        ASSERT_EQ(outcome.kind(), SyncOutcome::Kind::failed) << name;
        EXPECT_EQ(outcome.error(), expected) << name;
        // Settings keep the user message, while the log gets the debug description.
        EXPECT_EQ(settings.stringForKey(Settings::Keys::lastError), userMessage(expected)) << name;
        EXPECT_EQ(settings.stringForKey(Settings::Keys::lastErrorKind), errorKind(expected)) << name;
        EXPECT_EQ(settings.lastCheck(), clock.now()) << name;
        EXPECT_EQ(settings.stringForKey(Settings::Keys::lastBackupFilename), "old.sql.gz") << name;
        EXPECT_EQ(log.lines().back(), "Halvora: sync failed: " + debugDescription(expected)) << name;
        EXPECT_EQ(log.priorities().back(), SystemLog::Priority::error) << name;
    }
}

// Every way a download can go wrong: the earlier backup under the same name stays as it was,
// and no hidden file is left in the folder. The server names no validator here, so not even a
// cut body leaves a part to go on from.
TEST_F(SyncServiceTest, FailedDownloadsKeepTheEarlierBackupAndLeaveNothing) {
    const std::string contents = patternBytes(200000, 'e');
    const std::string earlier = "earlier backup";
    struct Case {
        const char* name;
        Rule rule;
        std::string announcedDigest;
        std::int64_t announcedSize;
        std::optional<Error> expected; // none: a transfer error of the URL domain
    };
    // "one byte short" announces 200001 bytes for a 200000-byte body; "wrong digest" announces a
    // digest the contents cannot have.
    const Case cases[] = {
        {"404", {.status = 404}, {}, -1, AppError::http(404)},
        {"429", {.status = 429}, {}, -1, AppError::rateLimited()},
        {"truncated body", {.truncateAfter = 100000}, {}, -1, std::nullopt},
        {"stalled past the idle timeout", {.stallAfter = 1000}, {}, -1, SystemError::url(urlError::timedOut)},
        {"one byte short", {}, {}, 200001, AppError::sizeMismatch()},
        {"wrong digest", {}, std::string(64, 'f'), -1, AppError::hashMismatch()},
    };
    // Bound by copy, not by const reference, so the rule can be changed before use.
    for (auto [name, rule, digest, size, expected] : cases) {
        // The earlier backup is written again before each case, under the name being downloaded.
        writeFile(folder() / "backup.sql.gz", earlier);
        serveBackup("backup.sql.gz", contents, digest, size);
        // An empty ETag and Last-Modified leave the server naming no validator, so no part may be
        // kept for a later resume.
        rule.etag = "";
        rule.lastModified = "";
        server.setRule("backup/backup.sql.gz", rule);

        const SyncOutcome outcome = sync();

        ASSERT_EQ(outcome.kind(), SyncOutcome::Kind::failed) << name;
        // Without an expected error only the URL domain is checked, since the exact transfer error
        // of a cut body may vary.
        if (expected)
            EXPECT_EQ(outcome.error(), *expected) << name;
        else
            EXPECT_EQ(std::get<SystemError>(outcome.error()).domain, SystemError::urlDomain) << name;
        EXPECT_EQ(readFile(folder() / "backup.sql.gz"), earlier) << name;
        EXPECT_TRUE(hiddenEntries(folder()).empty()) << name;
        // A failed download adds nothing to the downloaded list.
        EXPECT_FALSE(settings.stringArrayForKey(Settings::Keys::downloadedFiles)) << name;
        // Clears the rule so the next case starts from a plain server.
        server.clearRules();
    }
}

TEST_F(SyncServiceTest, WithoutIdentityNoRequestIsMade) {
    // With the identity folder gone the client has no certificate to present.
    std::filesystem::remove_all(identities.path());
    serveBackup("x.sql.gz", "data");

    const SyncOutcome outcome = sync();

    ASSERT_EQ(outcome.kind(), SyncOutcome::Kind::failed);
    EXPECT_EQ(outcome.error(), Error(AppError::noIdentity()));
    // Not even the manifest is requested.
    EXPECT_TRUE(server.requests().empty());
    // The check time is recorded even though the run failed before any request.
    EXPECT_EQ(settings.lastCheck(), clock.now());
    EXPECT_EQ(settings.stringForKey(Settings::Keys::lastError),
              "Client-Zertifikat fehlt: vendaro-backup-sync --import-identity DATEI");
}

TEST_F(SyncServiceTest, ExpiredIdentityIsNeverUsed) {
    std::filesystem::remove_all(identities.path());
    // Installs only an expired PEM identity, which the client must refuse rather than present.
    TestPki::instance().install(TestIdentity::expired, IdentityFormat::pem, identities.path(), "old.pem");
    const SyncOutcome outcome = sync();
    ASSERT_EQ(outcome.kind(), SyncOutcome::Kind::failed);
    // Said with its date: the file is there, its time is over.
    EXPECT_EQ(outcome.error(), Error(AppError::identityOutdated(
                                   formatLocalDate(TestPki::instance().notAfter(TestIdentity::expired), "%d.%m.%Y"))));
    // The expired identity is rejected before any connection is made.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncServiceTest, SecondSyncWhileRunningIsDropped) {
    serveBackup("busy.sql.gz", "data");
    // The manifest answer is delayed so the first run is still busy when the second call comes.
    server.setRule("backup/manifest.json", {.delay = std::chrono::milliseconds(300)});
    int firstCalls = 0;
    int secondCalls = 0;
    // Both calls are made in one main-loop task, so the second one starts while the first is
    // surely still running.
    mainLoop.post([&] {
        // The first completion quits the loop only after another delay, giving a wrongly kept
        // second completion time to fire.
        service->sync([&](SyncOutcome) {
            ++firstCalls;
            // Let a dropped completion show up, if it were ever called.
            mainLoop.postAfter(std::chrono::milliseconds(300), [&] { mainLoop.quit(); });
        });
        // The running flag is set as soon as sync is called.
        EXPECT_TRUE(service->isRunning());
        service->sync([&](SyncOutcome) { ++secondCalls; });
    });
    mainLoop.run();
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
    // The dropped call made no request of its own.
    EXPECT_EQ(requestCount("backup/manifest.json"), 1u);
}

// Starting from seven listed paths, the first download makes eight and drops old-1, already
// deleted; the second drops old-2 and deletes its file, leaving old-3 to old-7 plus new-1 and
// new-2: seven.
TEST_F(SyncServiceTest, EighthDownloadDeletesTheOldest) {
    // Seven earlier downloads, the oldest of which the user already deleted.
    StringList listed;
    for (int i = 1; i <= 7; ++i) {
        const auto path = folder() / ("old-" + std::to_string(i) + ".sql.gz");
        // old-1 is listed but missing on disk, so rotation must cope with a file that is already
        // gone.
        if (i != 1)
            writeFile(path, "old");
        listed.push_back(path.string());
    }
    // A file that was never listed stays, though it sits in the same folder.
    writeFile(folder() / "someone-elses.sql.gz", "kept");
    settings.setObject(Settings::Keys::downloadedFiles, listed);

    serveBackup("new-1.sql.gz", "one");
    ASSERT_EQ(sync().kind(), SyncOutcome::Kind::downloaded);
    serveBackup("new-2.sql.gz", "two");
    ASSERT_EQ(sync().kind(), SyncOutcome::Kind::downloaded);

    // value() throws if the list is absent, failing the test.
    const auto list = settings.stringArrayForKey(Settings::Keys::downloadedFiles).value();
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list.front(), (folder() / "old-3.sql.gz").string());
    EXPECT_EQ(list.back(), (folder() / "new-2.sql.gz").string());
    // Only the second eviction removed a real file.
    EXPECT_FALSE(std::filesystem::exists(folder() / "old-2.sql.gz"));
    EXPECT_TRUE(std::filesystem::exists(folder() / "old-3.sql.gz"));
    EXPECT_TRUE(std::filesystem::exists(folder() / "someone-elses.sql.gz"));
}

TEST_F(SyncServiceTest, UnreadableCreatedKeepsDownloadTimeAndRecordsNow) {
    // A created text that does not parse as an internet date-time.
    serveBackup("undated.sql.gz", "data", {}, -1, "gestern Abend");
    // The mtime comes from the real system clock and is read in whole seconds, so the bound allows
    // five seconds of slack and is floored.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);

    ASSERT_EQ(sync().kind(), SyncOutcome::Kind::downloaded);

    // The download leaves the file's own modification time, at or after the run's start.
    EXPECT_GE(modificationTime(folder() / "undated.sql.gz"), std::chrono::floor<std::chrono::seconds>(before));
    // The record falls back to the fixture clock's now, not to the file's time.
    EXPECT_EQ(settings.lastBackupCreated(), clock.now());
}

TEST_F(SyncServiceTest, UnusableFolderFailsWithItsPath) {
    // A regular file in the path makes the backup folder impossible to create.
    writeFile(home / "not-a-folder", "file");
    const auto unusable = home / "not-a-folder" / "backups";
    settings.setObject(Settings::Keys::backupFolderPath, unusable.string());
    serveBackup("x.sql.gz", "data");

    const SyncOutcome outcome = sync();

    ASSERT_EQ(outcome.kind(), SyncOutcome::Kind::failed);
    // The user message names the full folder path that failed.
    EXPECT_EQ(userMessage(outcome.error()), "Der Ordner " + unusable.string() + " kann nicht verwendet werden.");
}

TEST_F(SyncServiceTest, LeftoversOfInterruptedDownloadsAreCleanedUp) {
    // Hidden .download parts of this and of another backup, left without any binding file.
    writeFile(folder() / ".current.sql.gz.download", "partial from a killed run");
    writeFile(folder() / ".yesterday.sql.gz.download", "partial of another backup");
    // Hidden, but without the .download suffix, so it must stay.
    writeFile(folder() / ".hidden-by-user", "not ours");
    serveBackup("current.sql.gz", "complete");

    ASSERT_EQ(sync().kind(), SyncOutcome::Kind::downloaded);

    EXPECT_EQ(readFile(folder() / "current.sql.gz"), "complete");
    // Both parts are gone and only the user's hidden file remains.
    EXPECT_EQ(hiddenEntries(folder()), std::vector<std::string>{".hidden-by-user"});
}

TEST_F(SyncServiceTest, FolderInTheWayOfTheBackupIsNotTouched) {
    // Writing a file inside makes clash.sql.gz a directory, which blocks the install.
    writeFile(folder() / "clash.sql.gz" / "user-file.txt", "mine");
    serveBackup("clash.sql.gz", "data");

    const SyncOutcome outcome = sync();

    ASSERT_EQ(outcome.kind(), SyncOutcome::Kind::failed);
    // The install fails with a POSIX error instead of removing the directory.
    EXPECT_EQ(std::get<SystemError>(outcome.error()).domain, SystemError::posixDomain);
    EXPECT_EQ(readFile(folder() / "clash.sql.gz" / "user-file.txt"), "mine");
    // The temporary file is removed again after the failed install.
    EXPECT_TRUE(hiddenEntries(folder()).empty());
}

// A backup the disk cannot take is never asked for: running into a full disk would fail every
// other program on it meanwhile.
TEST_F(SyncServiceTest, BackupLargerThanTheFreeSpaceIsNeverRequested) {
    // 1e15 bytes, far beyond any free space the test machine can have.
    constexpr std::int64_t petabyte = 1'000'000'000'000'000;
    // The body is small, but the check uses the announced size.
    serveBackup("huge.sql.gz", "small in truth", {}, petabyte);

    const SyncOutcome outcome = sync();

    ASSERT_EQ(outcome.kind(), SyncOutcome::Kind::failed);
    ASSERT_TRUE(std::holds_alternative<AppError>(outcome.error()));
    const AppError& error = std::get<AppError>(outcome.error());
    EXPECT_EQ(error.kind(), AppError::Kind::insufficientSpace);
    EXPECT_EQ(error.path(), folder().string());
    // Required space is the announced size plus a 64 MiB reserve: 1e15 + 67108864 =
    // 1000000067108864 bytes.
    EXPECT_EQ(error.requiredBytes(), petabyte + 64 * 1024 * 1024);
    EXPECT_GT(error.availableBytes(), 0);
    // The reserve vanishes in rounding, so the need reads as 1 PB.
    EXPECT_TRUE(userMessage(outcome.error())
                    .starts_with("Nicht genug freier Speicherplatz im Ordner " + folder().string() +
                                 ": benötigt 1 PB (mit Reserve), frei "))
        << userMessage(outcome.error());
    EXPECT_EQ(settings.stringForKey(Settings::Keys::lastError), userMessage(outcome.error()));
    // The backup is never requested, only the manifest.
    EXPECT_EQ(requestCount("backup/huge.sql.gz"), 0u);
    // Nothing at all was written into the folder, not even a part.
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
}

// Rotation deletes the files it downloaded, never what a listed name has become since: a link
// (to the user's file elsewhere) or a folder is dropped from the list untouched.
TEST_F(SyncServiceTest, RotationRemovesItsOwnFilesOnly) {
    // old-1 becomes a symlink to a file outside the folder, old-2 a directory, old-3 to old-7
    // plain files.
    std::filesystem::create_directories(folder());
    writeFile(home / "elsewhere" / "keep.sql.gz", "the user's");
    std::filesystem::create_symlink(home / "elsewhere" / "keep.sql.gz", folder() / "old-1.sql.gz");
    writeFile(folder() / "old-2.sql.gz" / "inside", "a folder now");
    StringList listed;
    for (int i = 1; i <= 7; ++i) {
        const auto path = folder() / ("old-" + std::to_string(i) + ".sql.gz");
        // old-1 and old-2 were already made above as a link and a directory.
        if (i > 2)
            writeFile(path, "old");
        listed.push_back(path.string());
    }
    settings.setObject(Settings::Keys::downloadedFiles, listed);

    // Three downloads make ten entries; trimming to seven drops old-1, old-2 and old-3, and only
    // old-3 is a plain file to delete.
    serveBackup("new-1.sql.gz", "one");
    ASSERT_EQ(sync().kind(), SyncOutcome::Kind::downloaded);
    serveBackup("new-2.sql.gz", "two");
    ASSERT_EQ(sync().kind(), SyncOutcome::Kind::downloaded);
    serveBackup("new-3.sql.gz", "three");
    ASSERT_EQ(sync().kind(), SyncOutcome::Kind::downloaded);

    EXPECT_EQ(settings.stringArrayForKey(Settings::Keys::downloadedFiles)->front(),
              (folder() / "old-4.sql.gz").string());
    EXPECT_EQ(readFile(home / "elsewhere" / "keep.sql.gz"), "the user's");
    EXPECT_TRUE(std::filesystem::is_symlink(folder() / "old-1.sql.gz")) << "not ours to delete";
    EXPECT_EQ(readFile(folder() / "old-2.sql.gz" / "inside"), "a folder now");
    EXPECT_FALSE(std::filesystem::exists(folder() / "old-3.sql.gz"));
}

// Builds the service by hand because the server must be started with a bad certificate, which the
// fixture does not offer.
TEST(SyncServiceTrustTest, UntrustedServerFailsBeforeAnyRequest) {
    // An untrusted chain and a certificate for another host must both end in the same URL error.
    for (auto certificate : {TestServer::ServerCertificate::untrusted, TestServer::ServerCertificate::wrongHost}) {
        TempDir home;
        JsonSettingsFile store(home / "settings.json");
        Settings settings(store, home / "Downloads");
        TestServer server({.serverCertificate = certificate});
        TempDir identities;
        // A valid client identity, so only the server's certificate can make the run fail.
        TestPki::instance().install(TestIdentity::valid, IdentityFormat::pem, identities.path(), "a.pem");
        auto client = makeTestClient(server, {.identityFolder = identities.path()});
        RunLoop mainLoop("main");
        RecordingLog log;
        // The real clock is enough here, since no time is compared.
        SystemClock clock;
        SyncService service(settings, *client, mainLoop, std::make_unique<SerialQueue>("Halvora.sync"), log, clock,
                            home / "locks");
        // Filled by the completion, which also quits the loop so run() returns.
        std::optional<SyncOutcome> outcome;
        mainLoop.post([&] {
            service.sync([&](SyncOutcome o) {
                outcome.emplace(std::move(o));
                mainLoop.quit();
            });
        });
        mainLoop.run();
        ASSERT_EQ(outcome->kind(), SyncOutcome::Kind::failed);
        EXPECT_EQ(outcome->error(), Error(SystemError::url(urlError::serverCertificateUntrusted)));
        // The TLS check fails before any HTTP request reaches the server's log.
        EXPECT_TRUE(server.requests().empty());
    }
}

// A download cut short leaves its part hidden, bound to the manifest, and the next run asks for
// the rest only when the part, its binding and the server's answer all fit; otherwise the
// whole file comes again. Whatever happens, what is installed is the server's file, byte for
// byte, and nothing of a part shows under the backup's name.
TEST_F(SyncServiceTest, CutDownloadsGoOnFromTheKeptPartOrStartOver) {
    const std::string name = "weak-line.sql.gz";
    const std::string contents = patternBytes(400000, 'r');
    const std::int64_t size = static_cast<std::int64_t>(contents.size());
    // The part is the hidden backup name with a .download suffix, and its binding adds .resume.
    const auto part = [&] { return folder() / ("." + name + ".download"); };
    const auto binding = [&] { return folder() / ("." + name + ".download.resume"); };
    const std::string other = patternBytes(400000, 's');
    struct Case {
        const char* name;
        std::int64_t cutAt;
        Rule firstRule;                // besides the cut
        std::function<void()> between; // what changes before the second run
        Rule secondRule;
        bool resumed;      // the second run asks for the rest
        bool installed;    // the second run installs the backup
        std::string final; // what the second run installs
    };
    // A weak ETag cannot serve as If-Range, so the date is sent; a Content-Range that does not fit
    // the kept part restarts the same run without a range.
    const Case cases[] = {
        {"cut after the first byte", 1, {}, {}, {}, true, true, contents},
        {"cut in the middle", 200000, {}, {}, {}, true, true, contents},
        {"cut one byte short", size - 1, {}, {}, {}, true, true, contents},
        {"only Last-Modified", 150000, {.etag = ""}, {}, {.etag = ""}, true, true, contents},
        {"weak ETag: the date instead", 150000, {.etag = "W/\"w\""}, {}, {.etag = "W/\"w\""}, true, true, contents},
        {"range ignored: the whole file", 150000, {}, {}, {.ignoreRange = true}, true, true, contents},
        {"changed validator: the whole file", 150000, {}, {}, {.etag = "\"republished\""}, true, true, contents},
        // Restarted at once in the same run, without a range.
        {"Content-Range that does not fit",
         150000,
         {},
         {},
         {.contentRange = "bytes 0-399999/400000"},
         true,
         true,
         contents},
        {"no validator: nothing kept", 150000, {.etag = "", .lastModified = ""}, {}, {}, false, true, contents},
        {"changed manifest", 150000, {}, [&] { serveBackup(name, other); }, {}, false, true, other},
        {"part older than 48 h",
         150000,
         {},
         [&] { clock.set(clock.now() + std::chrono::hours(49)); },
         {},
         false,
         true,
         contents},
        {"binding lost", 150000, {}, [&] { std::filesystem::remove(binding()); }, {}, false, true, contents},
        {"binding damaged",
         150000,
         {},
         [&] { writeFile(binding(), "vendaro-partial-download 1\nfilename x"); },
         {},
         false,
         true,
         contents},
        {"part grown past the whole",
         150000,
         {},
         [&] { writeFile(part(), contents + "x"); },
         {},
         false,
         true,
         contents},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no folder, so no part or file from an earlier case remains.
        removeQuietly(folder());
        // Forgets the recorded backup so every case begins as a fresh install.
        settings.setObject(Settings::Keys::lastBackupFilename, std::nullopt);
        // Resets the clock, so the 49 hours added by one case do not carry over.
        clock.set(std::chrono::sys_days{std::chrono::year{2026} / 12 / 7} + std::chrono::hours(6));
        serveBackup(name, contents);
        Rule first = c.firstRule;
        // The cut comes on top of whatever validators the first rule sets.
        first.cutAt = c.cutAt;
        server.setRule("backup/" + name, first);

        ASSERT_EQ(sync().kind(), SyncOutcome::Kind::failed);
        // A cut run never shows anything under the backup's own name.
        EXPECT_FALSE(std::filesystem::exists(folder() / name));
        const bool kept = std::filesystem::exists(binding());
        // An unset etag compares unequal to "", so with the default rule the server names
        // validators and the part is kept.
        EXPECT_EQ(kept, c.firstRule.etag != "" || c.firstRule.lastModified != "") << "kept unless no validator";
        if (kept) {
            EXPECT_EQ(fileSize(part()), c.cutAt);
            struct stat info {};
            ASSERT_EQ(::stat(part().c_str(), &info), 0);
            // The kept part is readable by its owner only.
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }

        if (c.between)
            c.between();
        server.setRule("backup/" + name, c.secondRule);
        const std::size_t before = server.requests().size();
        std::vector<TransferProgress> progress;
        // Collects each progress report of the second run.
        service->setProgressHandler([&](TransferProgress p) { progress.push_back(p); });
        const SyncOutcome outcome = sync();
        // Drops the handler so it does not outlive the vector it writes into.
        service->setProgressHandler({});

        ASSERT_EQ(outcome.kind(), c.installed ? SyncOutcome::Kind::downloaded : SyncOutcome::Kind::failed)
            << userMessage(outcome.error());
        EXPECT_EQ(readFile(folder() / name), c.final);
        EXPECT_TRUE(hiddenEntries(folder()).empty());
        // Server request paths carry a leading slash, unlike the rule keys.
        std::vector<RequestRecord> asked; // the second run's requests for the backup
        const auto all = server.requests();
        for (std::size_t index = before; index < all.size(); ++index)
            if (all[index].path == "/backup/" + name)
                asked.push_back(all[index]);
        ASSERT_FALSE(asked.empty());
        if (c.resumed) {
            // The resume asks for everything from the first missing byte on.
            EXPECT_EQ(asked.front().range, "bytes=" + std::to_string(c.cutAt) + "-");
            EXPECT_FALSE(asked.front().ifRange.empty());
            // A quoted If-Range means a strong ETag, sent only when the first rule left the
            // server's own ETag; otherwise the date is sent.
            EXPECT_EQ(asked.front().ifRange.starts_with("\""), !c.firstRule.etag.has_value())
                << "a strong ETag, else the date";
        } else {
            EXPECT_EQ(asked.front().range, "");
        }
        // Only when the second answer honours the range and its validators still fit is the rest
        // fetched in a single request.
        if (c.resumed && !c.secondRule.ignoreRange && !c.secondRule.etag && !c.secondRule.contentRange &&
            !c.secondRule.lastModified && c.firstRule.etag != "W/\"w\"") {
            // Only the rest travelled, and the progress counted from the kept bytes.
            EXPECT_EQ(asked.size(), 1u);
            ASSERT_FALSE(progress.empty());
            // Progress starts from the kept bytes, not from zero.
            EXPECT_GE(progress.front().received, c.cutAt);
            EXPECT_EQ(progress.back().received, size);
            EXPECT_EQ(progress.back().expected, size);
        }
        // A Content-Range that does not fit the kept part makes a second request in the same run,
        // this time with no range.
        if (c.secondRule.contentRange) {
            ASSERT_EQ(asked.size(), 2u) << "the run starts over at once";
            EXPECT_EQ(asked.back().range, "");
        }
        server.clearRules();
    }
}

// The kept bytes are not trusted: a part damaged on disk fails the digest of the whole, nothing
// is installed, and the run after starts from the first byte.
TEST_F(SyncServiceTest, DamagedKeptPartIsCaughtAndTheNextRunStartsOver) {
    const std::string name = "damaged.sql.gz";
    const std::string contents = patternBytes(300000, 'd');
    const auto part = folder() / ("." + name + ".download");
    serveBackup(name, contents);
    // The first run keeps 100000 bytes as a part.
    server.setRule("backup/" + name, {.cutAt = 100000});
    ASSERT_EQ(sync().kind(), SyncOutcome::Kind::failed);
    std::string damaged = readFile(part);
    ASSERT_EQ(damaged.size(), 100000u);
    // Flips bits of one byte inside the kept part without changing its size.
    damaged[5000] ^= 0x55;
    writeFile(part, damaged);
    server.clearRules();

    const SyncOutcome outcome = sync();

    ASSERT_EQ(outcome.kind(), SyncOutcome::Kind::failed);
    // The resumed file is checked as a whole, so the damaged byte makes the digest fail.
    EXPECT_EQ(outcome.error(), Error(AppError::hashMismatch()));
    EXPECT_FALSE(std::filesystem::exists(folder() / name));
    // The failed run removes the part and its binding.
    EXPECT_TRUE(hiddenEntries(folder()).empty());
    // The second run still resumed from the kept length.
    EXPECT_EQ(server.requests().back().range, "bytes=100000-");

    ASSERT_EQ(sync().kind(), SyncOutcome::Kind::downloaded);
    EXPECT_EQ(readFile(folder() / name), contents);
    // The third run, with no part left, asks for the whole file.
    EXPECT_EQ(server.requests().back().range, "");
}

// A line that drops again and again: each run adds what it got, and the bytes sent in all
// stay close to the file's size.
TEST_F(SyncServiceTest, LineThatDropsEveryFewBytesCompletesOverRuns) {
    const std::string name = "dropping.sql.gz";
    const std::string contents = patternBytes(500000, 'p');
    serveBackup(name, contents);
    // Each answer stops after 120000 bytes, while the default validators let every run keep its
    // part.
    server.setRule("backup/" + name, {.truncateAfter = 120000});
    int runs = 0;
    SyncOutcome outcome = sync();
    // runs counts syncs and stops after ten at most; with 120000 bytes per run, 500000 bytes
    // arrive on the fifth.
    for (++runs; outcome.kind() == SyncOutcome::Kind::failed && runs < 10; ++runs)
        outcome = sync();
    ASSERT_EQ(outcome.kind(), SyncOutcome::Kind::downloaded);
    EXPECT_EQ(runs, 5);
    EXPECT_EQ(readFile(folder() / name), contents);
    // One request per run: each asked only for the missing rest.
    EXPECT_EQ(requestCount("backup/" + name), 5u);
}

} // namespace
} // namespace vendaro
