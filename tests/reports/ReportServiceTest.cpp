/*
 * Runs the report service end to end against the fixture's local test server and checks everything
 * a run leaves behind. Each test serves a manifest and CSV files, calls run, and then checks the
 * returned outcome, the files on disk, the settings written and the requests the server saw.
 * serveSet puts the files under reports/<set>/ and the manifest at reports/manifest.json. run
 * wraps the asynchronous service->run in runUntilDone, so each call returns only after the
 * completion callback has delivered its outcome. Server rules override the reply for one path, and
 * the case loops clear them so that one case's reply cannot reach the next.
 */
#include "reports/ReportService.h"
#include "base/SerialQueue.h"
#include "reports/ReportSetRecord.h"
#include "support/ServiceFixture.h"
#include "support/TestData.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vendaro {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Default creation time written into every manifest; tests compare file modification times and
// lastReportCreated against its parsed value.
constexpr const char* kCreated = "2026-12-06T22:15:00Z";

// One file of a served set: the name it is served and installed under, and its exact bytes, from
// which the manifest's size and digest are computed.
struct SetFile {
    std::string name;
    std::string contents;
};

// Builds the manifest by plain string concatenation rather than a JSON library, so names go in
// unescaped and a set name that is not a valid set identifier reaches the service as written.
// Every file is announced with three rows; a 24-byte file gives "size": 24 and the upper-case hex
// SHA-256 of its bytes.
std::string manifestJson(const std::string& set, const std::vector<SetFile>& files,
                         const std::string& created = kCreated) {
    std::string json = R"({"set": ")" + set + R"(", "created": ")" + created + R"(", "files": [)";
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The separator goes only between elements, so the array has no trailing comma and stays
        // valid JSON.
        if (i > 0)
            json += ", ";
        // Digests announced in upper case must still match.
        json += R"({"name": ")" + files[i].name + R"(", "rows": 3, "size": )" +
                std::to_string(files[i].contents.size()) + R"(, "sha256": ")" + upperCase(sha256Of(files[i].contents)) +
                "\"}";
    }
    return json + "]}";
}

// The second file is 26 bytes and the other two are 24; the failure cases build a same-size
// forgery from the second file's length.
const std::vector<SetFile> kThreeFiles = {
    {"konzert-2026-12-20.csv", "Reihe;Platz\n1;1\n1;2\n1;3\n"},
    {"theater-2026-12-21.csv", "Reihe;Platz\n4;10\n4;11\n5;1\n"},
    {"lesung-2026-12-22.csv", "Reihe;Platz\n2;7\n2;8\n2;9\n"},
};

class ReportServiceTest : public ServiceFixture {
protected:
    // The service owns its serial queue for background work and takes a lock directory under
    // home's config folder; the other collaborators are the fixture's shared instances that the
    // assertions read.
    ReportServiceTest() {
        service = std::make_unique<ReportService>(settings, *client, mainLoop,
                                                  std::make_unique<SerialQueue>("Halvora.reports"), log, clock,
                                                  home / ".config/de.vendaro.Backup/locks");
    }

    // Serves a set's files and the manifest describing it.
    void serveSet(const std::string& set, const std::vector<SetFile>& files, const std::string& created = kCreated) {
        // Files are served before the manifest, but only the manifest path is overwritten on a
        // second call, so files of earlier sets stay available.
        for (const auto& file : files)
            server.putFile("reports/" + set + "/" + file.name, file.contents);
        server.putFile("reports/manifest.json", manifestJson(set, files, created));
    }

    // Blocks until the service reports an outcome; syncing is the default activity, so a test asks
    // for generating explicitly.
    ReportOutcome run(ReportActivity activity = ReportActivity::syncing) {
        return runUntilDone<ReportOutcome>([&](auto done) { service->run(activity, done); });
    }

    // Read from settings on every call, so a changed reportFolderPath is picked up.
    fs::path reports() { return settings.reportFolder(); }

    // Counts only .csv requests, which leaves out manifest and generate requests. Requests
    // accumulate over all runs of a test, so a count of 3 after a second run means that run
    // fetched no file.
    std::size_t fileRequests() const {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            if (request.path.ends_with(".csv"))
                ++count;
        return count;
    }

    std::unique_ptr<ReportService> service;
};

TEST_F(ReportServiceTest, SyncDownloadsVerifiesAndInstallsASet) {
    serveSet("20261206-221500", kThreeFiles);

    const ReportOutcome outcome = run();

    ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::downloaded) << userMessage(outcome.error());
    // Sets are expected under Downloads/Berichte in home when no folder is set; the set name's
    // date and time are regrouped, and the seconds are dropped because the base name is free.
    const fs::path directory = home / "Downloads/Berichte/2026-12-06_2215";
    EXPECT_EQ(outcome.directory(), directory);
    for (const auto& file : kThreeFiles) {
        EXPECT_EQ(readFile(directory / file.name), file.contents);
        // stat is used to read the modification time, which must equal the manifest's creation
        // time. Comparing whole seconds is enough because kCreated has no fractional part.
        struct stat info {};
        ::stat((directory / file.name).c_str(), &info);
        EXPECT_EQ(std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec), parseInternetDateTime(kCreated));
    }
    // Staging directories are hidden siblings in the report folder, so an empty list of hidden
    // entries means staging was removed after the install.
    EXPECT_TRUE(hiddenEntries(reports()).empty()) << "no staging directory left";

    // One file after another, in manifest order, over one reused connection.
    std::vector<std::string> paths;
    // Distinct connection ids seen by the server; a single id means all four requests shared one
    // connection.
    std::set<int> connections;
    for (const auto& request : server.requests()) {
        paths.push_back(request.path);
        connections.insert(request.connection);
    }
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/reports/manifest.json", "/reports/20261206-221500/konzert-2026-12-20.csv",
                                        "/reports/20261206-221500/theater-2026-12-21.csv",
                                        "/reports/20261206-221500/lesung-2026-12-22.csv"}));
    EXPECT_EQ(connections.size(), 1u);

    // A successful sync records the set name, its parsed creation time and the file count, and
    // leaves no error message behind.
    EXPECT_EQ(settings.stringForKey(Settings::Keys::lastReportSet), "20261206-221500");
    EXPECT_EQ(settings.lastReportCreated(), parseInternetDateTime(kCreated));
    EXPECT_EQ(settings.integerForKey(Settings::Keys::lastReportFileCount), 3);
    EXPECT_FALSE(settings.stringForKey(Settings::Keys::lastReportError));
    // Exactly one record, holding the installed directory as a string and the file names in
    // manifest order.
    const auto records = reportSets(settings);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (ReportSetRecord{"20261206-221500",
                                           directory.string(),
                                           {kThreeFiles[0].name, kThreeFiles[1].name, kThreeFiles[2].name}}));
    // Activity is read on the main queue, where the service keeps its state; it is back to idle
    // once the outcome has been delivered.
    EXPECT_EQ(onMainQueue([&] { return service->activity(); }), ReportActivity::idle);
}

TEST_F(ReportServiceTest, EmptySetWritesNothing) {
    // A stale error and error kind are seeded so the test can show that an empty set clears them.
    settings.setObject(Settings::Keys::lastReportError, std::string("alt"));
    settings.setObject(Settings::Keys::lastReportErrorKind, errorKind(AppError::http(503)));
    serveSet("20261206-221500", {});

    const ReportOutcome outcome = run();

    EXPECT_EQ(outcome.kind(), ReportOutcome::Kind::empty);
    // With no files to fetch, the report folder is not even created.
    EXPECT_FALSE(fs::exists(reports()));
    EXPECT_EQ(fileRequests(), 0u);
    // The empty set still counts as seen: its name is recorded and its file count is zero.
    EXPECT_EQ(settings.integerForKey(Settings::Keys::lastReportFileCount), 0);
    EXPECT_EQ(settings.stringForKey(Settings::Keys::lastReportSet), "20261206-221500");
    EXPECT_FALSE(settings.stringForKey(Settings::Keys::lastReportError));
    EXPECT_FALSE(settings.stringForKey(Settings::Keys::lastReportErrorKind));
}

TEST_F(ReportServiceTest, InstalledSetIsNotDownloadedAgain) {
    serveSet("20261206-221500", kThreeFiles);
    ASSERT_EQ(run().kind(), ReportOutcome::Kind::downloaded);

    // The set is already installed and intact, so nothing is fetched and the cumulative csv count
    // stays at 3.
    const ReportOutcome second = run();
    EXPECT_EQ(second.kind(), ReportOutcome::Kind::upToDate);
    EXPECT_EQ(fileRequests(), 3u);

    // The user deleted the set: it does not come back while the server offers the same one.
    fs::remove_all(*second.directory());
    // findInstalledSet returns a recorded directory even when it no longer exists. The same set
    // therefore stays upToDate, points at the deleted path and is not fetched again.
    const ReportOutcome third = run();
    EXPECT_EQ(third.kind(), ReportOutcome::Kind::upToDate);
    EXPECT_EQ(third.directory(), second.directory());
    EXPECT_FALSE(fs::exists(*third.directory()));
    EXPECT_EQ(fileRequests(), 3u);
}

TEST_F(ReportServiceTest, AlteredFileBringsTheWholeSetAgainIntoTheSameDirectory) {
    serveSet("20261206-221500", kThreeFiles);
    const ReportOutcome first = run();
    ASSERT_EQ(first.kind(), ReportOutcome::Kind::downloaded);
    const fs::path directory = *first.directory();
    // The altered file has a different size and digest, so isSetComplete fails for the installed
    // set on the next run.
    writeFile(directory / kThreeFiles[1].name, "vom Benutzer geändert");
    // A file of the user's own in the set directory, which a reinstall must leave alone.
    writeFile(directory / "notizen.txt", "meine Notizen");

    // The whole set is fetched again, not just the altered file: the cumulative count goes from 3
    // to 6. The record for the same path is replaced, not added.
    const ReportOutcome second = run();

    ASSERT_EQ(second.kind(), ReportOutcome::Kind::downloaded);
    EXPECT_EQ(second.directory(), directory);
    EXPECT_EQ(readFile(directory / kThreeFiles[1].name), kThreeFiles[1].contents);
    EXPECT_EQ(readFile(directory / "notizen.txt"), "meine Notizen");
    EXPECT_EQ(fileRequests(), 6u);
    EXPECT_EQ(reportSets(settings).size(), 1u);
}

TEST_F(ReportServiceTest, FailedFileLeavesNoStagingNoRecordAndNoInstalledFile) {
    struct Case {
        const char* name;
        std::size_t file; // which of the three files fails
        Rule rule;
        std::optional<Error> expected; // none: a transfer error
        // Optional rule for the third file, used to make the file after the failing one fail as
        // well.
        std::optional<Rule> lastFileRule = std::nullopt;
    };
    const std::string wrongBytes = "Reihe;Platz\n9;99\n9;99\n9;9\n"; // the size of the second file
    // Statuses map as 429 to rateLimited and others to http(status); a 5-byte body against 26
    // announced bytes gives sizeMismatch; 26 other bytes give hashMismatch; a cut connection gives
    // a transfer error with no fixed value.
    const Case cases[] = {
        {"404", 1, {.status = 404}, AppError::http(404)},
        {"429", 1, {.status = 429}, AppError::rateLimited()},
        {"same size, other bytes", 1, {.body = wrongBytes}, AppError::hashMismatch()},
        {"short body", 1, {.body = "Reihe"}, AppError::sizeMismatch()},
        {"dropped connection", 1, {.truncateAfter = 5}, std::nullopt},
        // The next file is on its way while a file is checked: the check's failure is the
        // run's, whatever becomes of the next file.
        {"bad file, next one fails too", 1, {.body = wrongBytes}, AppError::hashMismatch(), Rule{.status = 404}},
        {"bad file, next one dropped", 1, {.body = "Reihe"}, AppError::sizeMismatch(), Rule{.truncateAfter = 5}},
        {"last file short", 2, {.body = "Reihe"}, AppError::sizeMismatch()},
    };
    serveSet("20261206-221500", kThreeFiles);
    // The set stays served across cases; only the per-path rules change.
    for (const auto& [name, file, rule, expected, lastFileRule] : cases) {
        // Clearing first removes the previous case's rules, including a rule it set on the third
        // file.
        server.clearRules();
        server.setRule("reports/20261206-221500/" + kThreeFiles[file].name, rule);
        if (lastFileRule)
            server.setRule("reports/20261206-221500/" + kThreeFiles[2].name, *lastFileRule);

        const ReportOutcome outcome = run();

        ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::failed) << name;
        if (expected) {
            EXPECT_EQ(outcome.error(), *expected) << name;
        }
        // After any failure, neither a staging directory nor the set directory nor a record may
        // remain.
        EXPECT_TRUE(hiddenEntries(reports()).empty()) << name;
        EXPECT_FALSE(fs::exists(reports() / "2026-12-06_2215")) << name;
        EXPECT_TRUE(reportSets(settings).empty()) << name;
        // A failed sync stores the user-facing message of its error and logs the debug description
        // as the last log line.
        EXPECT_EQ(settings.stringForKey(Settings::Keys::lastReportError), userMessage(outcome.error())) << name;
        EXPECT_EQ(log.lines().back(), "Halvora: report sync failed: " + debugDescription(outcome.error())) << name;
    }
    // With the rules gone, the same set installs, so a failure leaves no state that blocks the
    // next run.
    server.clearRules();
    EXPECT_EQ(run().kind(), ReportOutcome::Kind::downloaded) << "the next healthy run succeeds";
}

TEST_F(ReportServiceTest, SetsOfTheSameMinuteGetTheBaseNameAndTheNameWithSeconds) {
    serveSet("20261206-221500", {kThreeFiles[0]});
    EXPECT_EQ(run().directory(), reports() / "2026-12-06_2215");
    // A second set in the same minute: the base name is already taken by the first set, so the
    // name with seconds is chosen.
    serveSet("20261206-221559", {kThreeFiles[1]});
    EXPECT_EQ(run().directory(), reports() / "2026-12-06_221559");
}

TEST_F(ReportServiceTest, ChangedReportFolderGetsTheSetAgain) {
    serveSet("20261206-221500", kThreeFiles);
    ASSERT_EQ(run().kind(), ReportOutcome::Kind::downloaded);
    // Records match only inside the current report folder, so after the change the set counts as
    // not installed.
    settings.setObject(Settings::Keys::reportFolderPath, (home / "Neu").string());

    const ReportOutcome outcome = run();

    ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::downloaded);
    EXPECT_EQ(outcome.directory(), home / "Neu/2026-12-06_2215");
    // Both records are kept because their paths differ.
    EXPECT_EQ(reportSets(settings).size(), 2u);
}

TEST_F(ReportServiceTest, UndecodableRecordListReadsEmptyAndIsReplaced) {
    // Bytes that are not JSON decode as an empty list, and the run replaces them with a valid list
    // of one record.
    settings.setObject(Settings::Keys::reportSets, Bytes{'n', 'o', 't', ' ', 'j', 's', 'o', 'n'});
    serveSet("20261206-221500", kThreeFiles);

    ASSERT_EQ(run().kind(), ReportOutcome::Kind::downloaded);

    EXPECT_EQ(reportSets(settings).size(), 1u);
}

// A set in a folder whose name is not UTF-8 could not be recorded: announced as downloaded, it
// would be missing from the list of sets and never rotated away. The run fails before it asks.
TEST_F(ReportServiceTest, AReportFolderWhoseNameIsNotUtf8FailsBeforeAnythingIsFetched) {
    const fs::path folder = home / "Berichte-M\xfcller"; // Latin-1
    settings.setObject(Settings::Keys::reportFolderPath, folder.string());
    serveSet("20261206-221500", kThreeFiles);

    const ReportOutcome outcome = run();

    ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::failed);
    EXPECT_EQ(outcome.error(), Error(AppError::folderNameNotStorable(folder.string())));
    EXPECT_EQ(userMessage(outcome.error()), "Der Name des Ordners " + folder.string() +
                                                " enthält Zeichen, die nicht gespeichert werden können. Bitte einen "
                                                "anderen Ordner wählen.");
    // The folder name is checked before any request, so the server sees nothing and the folder is
    // never created.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(folder));
    // No set name or record is written for a run that failed this early.
    EXPECT_EQ(settings.stringForKey(Settings::Keys::lastReportSet), std::nullopt);
    EXPECT_TRUE(reportSets(settings).empty());
}

TEST_F(ReportServiceTest, ManifestRepliesMapToTheirErrorsForSyncAndGenerate) {
    struct Case {
        const char* name;
        ReportActivity activity;
        Rule rule;
        Error expected;
    };
    // Same files, but the set name uses an underscore instead of a hyphen, so the set name check
    // rejects it.
    const std::string badSetName = manifestJson("20261206_221500", kThreeFiles);
    // Parses as an object but has no "files" key.
    const std::string noFiles = R"({"set": "20261206-221500", "created": "x"})";
    // Generate maps 503 to reportBusy and 500 to reportFailed, while sync maps both to
    // http(status); 429 is rateLimited for both. Empty, HTML, file-less and badly named manifests
    // all give invalidReportManifest.
    const Case cases[] = {
        {"generate 503", ReportActivity::generating, {.status = 503}, AppError::reportBusy()},
        {"generate 500", ReportActivity::generating, {.status = 500}, AppError::reportFailed()},
        {"generate 429", ReportActivity::generating, {.status = 429}, AppError::rateLimited()},
        {"generate 404", ReportActivity::generating, {.status = 404}, AppError::http(404)},
        {"sync 503", ReportActivity::syncing, {.status = 503}, AppError::http(503)},
        {"sync 500", ReportActivity::syncing, {.status = 500}, AppError::http(500)},
        {"sync empty body", ReportActivity::syncing, {.body = ""}, AppError::invalidReportManifest()},
        {"sync HTML",
         ReportActivity::syncing,
         {.body = "<html>502 Bad Gateway</html>"},
         AppError::invalidReportManifest()},
        {"sync without files", ReportActivity::syncing, {.body = noFiles}, AppError::invalidReportManifest()},
        {"sync bad set name", ReportActivity::syncing, {.body = badSetName}, AppError::invalidReportManifest()},
    };
    for (const auto& [name, activity, rule, expected] : cases) {
        // A marker value that a generate run must leave unchanged and a sync run must overwrite.
        settings.setObject(Settings::Keys::lastReportError, std::string("vorher"));
        const bool generating = activity == ReportActivity::generating;
        // The rule goes on the endpoint that the activity requests first: POST to
        // reports/generate, or the manifest for a sync.
        server.setRule(generating ? "reports/generate" : "reports/manifest.json", rule);

        const ReportOutcome outcome = run(activity);

        ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::failed) << name;
        EXPECT_EQ(outcome.error(), expected) << name;
        // A failed generate is shown by its caller; only a sync records its error.
        EXPECT_EQ(settings.stringForKey(Settings::Keys::lastReportError), generating ? "vorher" : userMessage(expected))
            << name;
        EXPECT_EQ(settings.stringForKey(Settings::Keys::lastReportErrorKind),
                  generating ? std::nullopt : std::optional(errorKind(expected)))
            << name;
        EXPECT_EQ(log.lines().back(), std::string("Halvora: report ") + (generating ? "generate" : "sync") +
                                          " failed: " + debugDescription(expected))
            << name;
        server.clearRules();
    }
    // None of the manifest failures leads to a file request.
    EXPECT_EQ(fileRequests(), 0u);
}

TEST_F(ReportServiceTest, GenerateDownloadsTheSetItsReplyDescribes) {
    // The files are served, but no manifest.json is, so the set can only be known from the
    // generate reply.
    for (const auto& file : kThreeFiles)
        server.putFile("reports/20261207-060000/" + file.name, file.contents);
    // The generate reply is itself the manifest that describes the set to download.
    server.setRule("reports/generate", {.body = manifestJson("20261207-060000", kThreeFiles)});

    const ReportOutcome outcome = run(ReportActivity::generating);

    ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::downloaded) << userMessage(outcome.error());
    EXPECT_EQ(outcome.directory(), reports() / "2026-12-07_0600");
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().front().method, "POST");
    EXPECT_EQ(server.requests().front().path, "/reports/generate");
    // Generating downloads directly from its own reply and never fetches the manifest.
    EXPECT_EQ(requestCount("reports/manifest.json"), 0u);
}

// Names that try to leave the report folder never reach the disk.
TEST_F(ReportServiceTest, HostileManifestsCreateAndDeleteNothing) {
    // Sixty-four hex characters, the shape of a SHA-256 digest, so only the names make these
    // manifests invalid.
    const std::string digest(64, 'a');
    const auto file = [&](const std::string& name) {
        return R"({"name": ")" + name + R"(", "size": 1, "sha256": ")" + digest + "\"}";
    };
    // In order: a parent traversal, a subdirectory, a hidden name, two names that differ only in
    // case, a set name that climbs out of the folder, and a set name containing a slash.
    const std::string manifests[] = {
        R"({"set": "20261206-221500", "created": "x", "files": [)" + file("../../escape.csv") + "]}",
        R"({"set": "20261206-221500", "created": "x", "files": [)" + file("sub/x.csv") + "]}",
        R"({"set": "20261206-221500", "created": "x", "files": [)" + file(".hidden.csv") + "]}",
        R"({"set": "20261206-221500", "created": "x", "files": [)" + file("a.csv") + ", " + file("A.csv") + "]}",
        R"({"set": "../../../tmp/x", "created": "x", "files": [)" + file("a.csv") + "]}",
        R"({"set": "2026120/-221500", "created": "x", "files": [)" + file("a.csv") + "]}",
    };
    // A sentinel file; after all runs it must be the only regular file in home outside the config
    // folder.
    writeFile(home / "Downloads/keep.txt", "bleibt");
    for (const auto& body : manifests) {
        server.setRule("reports/manifest.json", {.body = body});
        const ReportOutcome outcome = run();
        ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::failed) << body;
        EXPECT_EQ(outcome.error(), Error(AppError::invalidReportManifest())) << body;
    }
    std::vector<std::string> entries;
    // The config folder holds settings and locks, which the service writes legitimately, so it is
    // left out of the count.
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
        if (entry.is_regular_file() && !entry.path().string().starts_with((home / ".config").string()))
            entries.push_back(fs::relative(entry.path(), home.path()).string());
    EXPECT_EQ(entries, std::vector<std::string>{"Downloads/keep.txt"});
    EXPECT_EQ(fileRequests(), 0u);
}

TEST_F(ReportServiceTest, WithoutIdentityNoRequestIsMade) {
    // With the identities directory gone, the run must fail as noIdentity before contacting the
    // server.
    fs::remove_all(identities.path());
    serveSet("20261206-221500", kThreeFiles);
    const ReportOutcome outcome = run();
    ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::failed);
    EXPECT_EQ(outcome.error(), Error(AppError::noIdentity()));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ReportServiceTest, RunWhileActiveIsIgnored) {
    serveSet("20261206-221500", kThreeFiles);
    // The 300 ms delay keeps the first run active while the two further calls are made.
    server.setRule("reports/manifest.json", {.delay = std::chrono::milliseconds(300)});
    int firstCalls = 0;
    int ignoredCalls = 0;
    // Posting onto the main loop makes all three run calls from the loop, where the service checks
    // its activity.
    mainLoop.post([&] {
        service->run(ReportActivity::syncing, [&](ReportOutcome) {
            ++firstCalls;
            // Quitting 300 ms after the first outcome gives any wrongly accepted second run time
            // to call back before the counts are checked.
            mainLoop.postAfter(std::chrono::milliseconds(300), [&] { mainLoop.quit(); });
        });
        EXPECT_EQ(service->activity(), ReportActivity::syncing);
        // Both calls arrive while a sync is active; they are dropped without their callbacks ever
        // being called, and generate is never requested.
        service->run(ReportActivity::generating, [&](ReportOutcome) { ++ignoredCalls; });
        service->run(ReportActivity::syncing, [&](ReportOutcome) { ++ignoredCalls; });
    });
    mainLoop.run();
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(ignoredCalls, 0);
    EXPECT_EQ(requestCount("reports/generate"), 0u);
}

TEST_F(ReportServiceTest, UnreadableCreatedRecordsTheTimeOfRecording) {
    // A creation time that does not parse does not fail the run; the fixture clock's current time
    // is recorded instead.
    serveSet("20261206-221500", kThreeFiles, "Montag");
    ASSERT_EQ(run().kind(), ReportOutcome::Kind::downloaded);
    EXPECT_EQ(settings.lastReportCreated(), clock.now());
}

} // namespace
} // namespace vendaro
