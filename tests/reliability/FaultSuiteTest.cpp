// The fault suite: every request of a run fails in every way the network, the server or TLS
// can make it fail, one case at a time, against the real services and the real HTTPS server.
// After each fault: the earlier backup and report set are untouched (by digest), the folders
// hold nothing hidden, the menu's error text is exactly the user's message, and the next
// healthy run installs the new backup and set. Each case runs in a child process of its own,
// so that a crash is counted rather than ending the suite.

#include "reliability/Desk.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vendaro::reliability {
namespace {

using namespace std::chrono_literals;
using test::Rule;
using test::TestIdentity;
using test::TestServer;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;
// The idle timeout of the stall cases: short, so that they end quickly. Every other run has
// a patient one, so that a loaded machine (sanitizers, parallel tests) never turns a healthy
// transfer into a timeout.
constexpr auto kStallTimeout = 2000ms;
constexpr auto kPatientTimeout = 30000ms;
// Longer than kStallTimeout: the server stays silent that long before its reply.
constexpr auto kSilence = 4000ms;
constexpr auto kCaseLimit = 240s;

// The texts the menu shows, written out: a change of wording must fail here.
const std::string kConnectionLost = "Keine Internetverbindung.";
const std::string kTimedOut = "Zeitüberschreitung bei der Verbindung zum Server.";
const std::string kUnreachable = "Der Server ist nicht erreichbar.";
const std::string kSizeMismatch = "Die Dateigröße stimmt nicht \u2013 Download verworfen.";
const std::string kHashMismatch = "Die Prüfsumme stimmt nicht \u2013 Download verworfen.";
const std::string kInvalidManifest = "Die Backup-Beschreibung vom Server ist ungültig.";
const std::string kInvalidReportManifest = "Die Berichtsbeschreibung vom Server ist ungültig.";
const std::string kRateLimited = "Bitte einige Sekunden warten und erneut versuchen.";
const std::string kReportFailed = "Der Bericht konnte auf dem Server nicht erstellt werden.";
const std::string kReportBusy =
    "Auf dem Server wird gerade bereits ein Bericht erstellt. Bitte in einer Minute erneut versuchen.";
const std::string kNoIdentity = "Client-Zertifikat fehlt: vendaro-backup-sync --import-identity DATEI";
// Stands for the expired identity's message, which names its date.
const std::string kExpiredIdentity = "<expired identity>";
const std::string kCertificateRejected = "Der Server lehnt das Client-Zertifikat ab. Zertifikatsordner prüfen.";
const std::string kServerUntrusted =
    "Das Zertifikat des Servers ist ungültig oder nicht vertrauenswürdig. Die Verbindung wurde nicht hergestellt. "
    "Bitte die Administration informieren.";

std::string httpStatus(int status) {
    return "Der Server antwortete mit HTTP " + std::to_string(status) + ".";
}

// ---- What the server offers: an earlier state the desk already has, and a newer one.

const Backup kEarlierBackup{"vendaro-2026-12-06.sql.gz", patternBytes(2 * kMiB + 3, 1), "2026-12-06T22:15:00Z"};
// The newer backup's bytes; its name is the earlier one's (the file is replaced) in even
// cases and a new one in odd cases.
const std::string kNewerContents = patternBytes(3 * kMiB + 17, 2);

const ReportSet kEarlierSet{"20261206-221500",
                            "2026-12-06T22:15:00Z",
                            {{"konzert.csv", patternBytes(5000, 3)}, {"theater.csv", patternBytes(70000, 4)}}};
// Four files: a small one, one just past 1 MiB, a middling one and one of a single byte.
const ReportSet kNewerSet{"20261207-060000",
                          "2026-12-07T06:00:00Z",
                          {{"a-konzert.csv", patternBytes(300, 5)},
                           {"b-theater.csv", patternBytes(kMiB + 5, 6)},
                           {"c-lesung.csv", patternBytes(40000, 7)},
                           {"d-kino.csv", "x"}}};
const fs::path kEarlierSetDirectory = "2026-12-06_2215";
const fs::path kNewerSetDirectory = "2026-12-07_0600";

// Stands for the newer backup's file, whose name differs between cases.
const std::string kBackupFile = "backup/<newer backup>";

std::string expectedText(const std::string& text) {
    if (text != kExpiredIdentity)
        return text;
    const Date end = test::TestPki::instance().notAfter(TestIdentity::expired);
    return AppError::identityOutdated(formatLocalDate(end, "%d.%m.%Y")).errorDescription();
}

std::string reportPath(const ReportFile& file) {
    return "reports/" + kNewerSet.set + "/" + file.name;
}

// ---- Cases

enum class ServerKind { normal, untrusted, wrongHost, tls12, stopped };

enum class IdentitySetup {
    storeValid,     // the identity store holds the valid identity
    storeEmpty,     // nothing in the store
    storeExpired,   // only an expired identity: never used
    storeForeign,   // only one of another CA with the same name: used, and refused
    presentExpired, // the client presents an expired identity anyway
};

struct Fault {
    std::string name;
    // The request the rule is set on ("backup/manifest.json", ...), or empty.
    std::string path;
    Rule rule;
    // What lastError must hold after the run; empty: the backup run succeeds.
    std::string backupError;
    // What lastReportError (a sync) or the outcome (a generate) must say; empty: success.
    std::string reportError;
    bool generate = false;
    ServerKind server = ServerKind::normal;
    IdentitySetup identity = IdentitySetup::storeValid;
};

// ---- Running each case in a child process

struct Tally {
    int tried = 0;
    int lost = 0;
    int crashed = 0;
    int hung = 0;
    int failed = 0;
};

Tally& tally() {
    static Tally instance;
    return instance;
}

// Exit codes of a case's child process; anything else (a signal, a sanitizer's exit) is a crash.
constexpr int kCasePassed = 0;
constexpr int kCaseFailed = 2;
constexpr int kCaseLostData = 3;

bool* caseLostData = nullptr; // in the child only

// A finding about the data on disk, not only about a message: counted as data lost.
#define EXPECT_KEPT(condition, what)                                                                                   \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            *caseLostData = true;                                                                                      \
            ADD_FAILURE() << "DATA LOST OR CORRUPTED: " << what;                                                       \
        }                                                                                                              \
    } while (false)

int failuresSince(int firstPart) {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failures = 0;
    for (int i = firstPart; i < result->total_part_count(); ++i)
        if (result->GetTestPartResult(i).failed())
            ++failures;
    return failures;
}

// Runs body in a child process and counts how it ended. The test thread has no other threads
// when it forks (every thread of a case lives in its child), so the child starts sound.
void isolate(const std::string& name, const std::function<void()>& body) {
    ++tally().tried;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) {
        const int firstPart = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        bool lost = false;
        caseLostData = &lost;
        try {
            body();
        } catch (const std::exception& error) {
            ADD_FAILURE() << name << ": " << error.what();
        }
        const int failures = failuresSince(firstPart);
        std::fflush(nullptr);
        ::_exit(lost ? kCaseLostData : failures > 0 ? kCaseFailed : kCasePassed);
    }

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kCaseLimit;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ++tally().hung;
            ADD_FAILURE() << name << ": hung, killed after " << kCaseLimit.count() << " s";
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCasePassed)
        return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCaseFailed) {
        ++tally().failed;
        ADD_FAILURE() << name << ": failed (see above)";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kCaseLostData) {
        ++tally().lost;
        ADD_FAILURE() << name << ": lost or corrupted data (see above)";
    } else {
        ++tally().crashed;
        ADD_FAILURE() << name << ": crashed ("
                      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "exit " + std::to_string(WEXITSTATUS(status)))
                      << ")";
    }
}

class Summary : public ::testing::Environment {
public:
    // Made before the first fork, so every child shares the one set of certificates.
    void SetUp() override { test::TestPki::instance(); }
    void TearDown() override {
        const Tally& t = tally();
        std::printf("\nFault suite: %d cases tried, %d lost or corrupted data, %d crashes, %d hung, "
                    "%d failed checks\n",
                    t.tried, t.lost, t.crashed, t.hung, t.failed);
        std::fflush(stdout);
    }
};

[[maybe_unused]] const auto* const kSummary = ::testing::AddGlobalTestEnvironment(new Summary);

// ---- One case, inside the child

void expectNothingHidden(Desk& desk, const std::string& when) {
    EXPECT_EQ(hiddenEntries(desk.backupFolder()), std::vector<std::string>{}) << "backup folder, " << when;
    EXPECT_EQ(hiddenEntries(desk.reportFolder()), std::vector<std::string>{}) << "report folder, " << when;
}

// After a failed run the backup folder may keep the part of a cut download for the next run,
// and nothing else: the part and its binding, hidden, the part a true start of the backup.
void expectNothingHiddenButAKeptPart(Desk& desk, const Backup& backup, const std::string& when) {
    const std::string part = "." + backup.filename + ".download";
    const std::string binding = part + ".resume";
    auto hidden = hiddenEntries(desk.backupFolder());
    if (hidden == std::vector<std::string>{part, binding} || hidden == std::vector<std::string>{binding, part}) {
        std::ifstream in(desk.backupFolder() / part, std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_KEPT(!kept.empty() && kept.size() < backup.contents.size() &&
                        backup.contents.compare(0, kept.size(), kept) == 0,
                    "the kept part is no start of the backup, " << when);
        hidden.clear();
    }
    EXPECT_EQ(hidden, std::vector<std::string>{}) << "backup folder, " << when;
    EXPECT_EQ(hiddenEntries(desk.reportFolder()), std::vector<std::string>{}) << "report folder, " << when;
}

// Every directory of the report folder is a complete set: nothing half-installed is visible.
void expectOnlyCompleteSets(Desk& desk, const std::string& when) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(desk.reportFolder(), error)) {
        const auto name = entry.path().filename();
        if (name.string().starts_with("."))
            continue;
        const bool complete = (name == kEarlierSetDirectory && holds(entry.path(), kEarlierSet)) ||
                              (name == kNewerSetDirectory && holds(entry.path(), kNewerSet));
        EXPECT_KEPT(complete, "the report folder shows an incomplete set " << name << ", " << when);
    }
}

ReportSetRecord recordOf(Desk& desk, const ReportSet& set, const fs::path& directory) {
    ReportSetRecord record{set.set, (desk.reportFolder() / directory).string(), {}};
    for (const auto& file : set.files)
        record.files.push_back(file.name);
    return record;
}

// Each regular file of the backup folder is one of the two backups, complete.
void expectOnlyCompleteBackups(Desk& desk, const Backup& newer, const std::string& when) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(desk.backupFolder(), error)) {
        if (entry.path().filename().string().starts_with("."))
            continue;
        const bool complete =
            (entry.path().filename() == kEarlierBackup.filename && holds(entry.path(), kEarlierBackup)) ||
            (entry.path().filename() == newer.filename && holds(entry.path(), newer));
        EXPECT_KEPT(complete,
                    "the backup folder holds an incomplete or foreign " << entry.path().filename() << ", " << when);
    }
}

// good: the table's server, shared by its cases (a case clears its rules and publishes what
// it needs); the faulty server of the TLS cases is the case's own.
void runCase(const Fault& fault, bool sameName, TestServer& good) {
    const Backup newer{sameName ? kEarlierBackup.filename : "vendaro-2026-12-07.sql.gz", kNewerContents,
                       "2026-12-07T06:00:00Z"};
    good.clearRules();
    Desk desk;
    const test::TestClientOptions timeouts{.requestTimeout = kPatientTimeout, .longRequestTimeout = kPatientTimeout};

    // The desk already has the earlier backup and set.
    publish(good, kEarlierBackup);
    publish(good, kEarlierSet);
    desk.connect(good, timeouts);
    {
        auto backup = desk.syncBackup();
        auto reports = desk.runReports();
        ASSERT_TRUE(backup && backup->kind() == SyncOutcome::Kind::downloaded) << "the earlier backup";
        ASSERT_TRUE(reports && reports->kind() == ReportOutcome::Kind::downloaded) << "the earlier set";
    }
    const fs::path earlierBackup = desk.backupFolder() / kEarlierBackup.filename;
    const fs::path newerBackup = desk.backupFolder() / newer.filename;
    const fs::path earlierSet = desk.reportFolder() / kEarlierSetDirectory;
    const fs::path newerSet = desk.reportFolder() / kNewerSetDirectory;
    const auto earlierRecords = reportSets(desk.settings);

    // The server has something new, and misbehaves.
    std::optional<TestServer> other;
    switch (fault.server) {
    case ServerKind::normal:
        break;
    case ServerKind::untrusted:
        other.emplace(TestServer::Options{.serverCertificate = TestServer::ServerCertificate::untrusted});
        break;
    case ServerKind::wrongHost:
        other.emplace(TestServer::Options{.serverCertificate = TestServer::ServerCertificate::wrongHost});
        break;
    case ServerKind::tls12:
        other.emplace(TestServer::Options{.tls12Only = true});
        break;
    case ServerKind::stopped:
        other.emplace();
        break;
    }
    TestServer& faulty = other ? *other : good;
    for (TestServer* server : {&good, &faulty}) {
        publish(*server, newer);
        publish(*server, kNewerSet);
        server->putFile("reports/generate", kNewerSet.manifestJson()); // a POST gets the file's bytes
    }
    if (!fault.path.empty())
        faulty.setRule(fault.path == kBackupFile ? "backup/" + newer.filename : fault.path, fault.rule);
    test::TestClientOptions options = timeouts;
    if (fault.rule.stallAfter || fault.rule.delay > 0ms)
        options.requestTimeout = options.longRequestTimeout = kStallTimeout;
    switch (fault.identity) {
    case IdentitySetup::storeValid:
        break;
    case IdentitySetup::storeEmpty:
        desk.useIdentity(std::nullopt);
        break;
    case IdentitySetup::storeExpired:
        desk.useIdentity(TestIdentity::expired);
        break;
    case IdentitySetup::storeForeign:
        desk.useIdentity(TestIdentity::foreignCA);
        break;
    case IdentitySetup::presentExpired:
        options.identity = test::TestPki::instance().identity(TestIdentity::expired);
        break;
    }
    if (fault.server == ServerKind::stopped)
        faulty.stop();
    desk.connect(faulty, options);

    const auto backupOutcome = desk.syncBackup();
    const auto reportOutcome = desk.runReports(fault.generate ? ReportActivity::generating : ReportActivity::syncing);
    ASSERT_TRUE(backupOutcome) << "the backup run did not end";
    ASSERT_TRUE(reportOutcome) << "the report run did not end";

    // The backup: failed with exactly its message and nothing changed, or installed.
    if (!fault.backupError.empty()) {
        EXPECT_EQ(backupOutcome->kind(), SyncOutcome::Kind::failed);
        EXPECT_EQ(desk.lastError(), expectedText(fault.backupError));
        EXPECT_KEPT(holds(earlierBackup, kEarlierBackup), "the earlier backup after the failed run");
        if (!sameName)
            EXPECT_KEPT(!fs::exists(newerBackup), "a file under the new backup's name after the failed run");
    } else {
        EXPECT_EQ(backupOutcome->kind(), SyncOutcome::Kind::downloaded);
        EXPECT_EQ(desk.lastError(), std::nullopt);
        EXPECT_TRUE(holds(newerBackup, newer)) << "the new backup is installed";
        if (!sameName)
            EXPECT_KEPT(holds(earlierBackup, kEarlierBackup), "the earlier backup beside the new one");
    }

    // The report set: failed with exactly its message and nothing changed, or installed.
    EXPECT_KEPT(holds(earlierSet, kEarlierSet), "the earlier set after the report run");
    if (!fault.reportError.empty()) {
        EXPECT_EQ(reportOutcome->kind(), ReportOutcome::Kind::failed);
        if (reportOutcome->kind() == ReportOutcome::Kind::failed) {
            EXPECT_EQ(userMessage(reportOutcome->error()), expectedText(fault.reportError));
        }
        // A failed generate is shown by its caller and leaves the sync's error as it was.
        EXPECT_EQ(desk.lastReportError(),
                  fault.generate ? std::nullopt : std::optional(expectedText(fault.reportError)));
        EXPECT_KEPT(reportSets(desk.settings) == earlierRecords, "the record list after the failed run");
        EXPECT_FALSE(fs::exists(newerSet)) << "nothing of the failed set is installed";
    } else {
        EXPECT_EQ(reportOutcome->kind(), ReportOutcome::Kind::downloaded);
        EXPECT_EQ(desk.lastReportError(), std::nullopt);
        EXPECT_TRUE(holds(newerSet, kNewerSet)) << "the new set is installed";
    }
    expectOnlyCompleteBackups(desk, newer, "after the fault");
    expectOnlyCompleteSets(desk, "after the fault");
    expectNothingHiddenButAKeptPart(desk, newer, "after the fault");

    // The next healthy run brings both.
    desk.useIdentity(TestIdentity::valid);
    good.clearRules();
    desk.connect(good, timeouts);
    const auto healedBackup = desk.syncBackup();
    const auto healedReports = desk.runReports();
    ASSERT_TRUE(healedBackup && healedReports) << "the healthy run did not end";
    EXPECT_NE(healedBackup->kind(), SyncOutcome::Kind::failed) << userMessage(healedBackup->error());
    EXPECT_NE(healedReports->kind(), ReportOutcome::Kind::failed) << userMessage(healedReports->error());
    EXPECT_EQ(desk.lastError(), std::nullopt);
    EXPECT_EQ(desk.lastReportError(), std::nullopt);
    EXPECT_TRUE(holds(newerBackup, newer)) << "the new backup after the healthy run";
    if (!sameName)
        EXPECT_KEPT(holds(earlierBackup, kEarlierBackup), "the earlier backup after the healthy run");
    EXPECT_KEPT(holds(earlierSet, kEarlierSet), "the earlier set after the healthy run");
    EXPECT_TRUE(holds(newerSet, kNewerSet)) << "the new set after the healthy run";
    EXPECT_EQ(reportSets(desk.settings),
              (std::vector<ReportSetRecord>{recordOf(desk, kEarlierSet, kEarlierSetDirectory),
                                            recordOf(desk, kNewerSet, kNewerSetDirectory)}));
    StringList downloaded{earlierBackup.string()};
    if (!sameName)
        downloaded.push_back(newerBackup.string());
    EXPECT_EQ(desk.settings.stringArrayForKey(Settings::Keys::downloadedFiles), downloaded);
    expectOnlyCompleteBackups(desk, newer, "after the healthy run");
    expectOnlyCompleteSets(desk, "after the healthy run");
    expectNothingHidden(desk, "after the healthy run");
}

void runAll(const std::vector<Fault>& faults) {
    TestServer good; // a process of its own: the test thread stays the only thread
    int index = 0;
    for (const Fault& fault : faults) {
        const bool sameName = index++ % 2 == 0;
        const std::string name = fault.name + (sameName ? " (backup replaced)" : " (new backup name)");
        SCOPED_TRACE(name);
        isolate(name, [&] { runCase(fault, sameName, good); });
    }
}

// ---- The tables

TEST(FaultSuite, ConnectionsDroppedAtEveryOffset) {
    const std::int64_t backupSize = static_cast<std::int64_t>(kNewerContents.size());
    std::vector<Fault> faults;
    for (std::int64_t offset : {std::int64_t{0}, std::int64_t{1}, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB, backupSize - 1}) {
        faults.push_back({"backup dropped after " + std::to_string(offset) + " bytes",
                          kBackupFile,
                          {.truncateAfter = offset},
                          kConnectionLost,
                          ""});
    }
    faults.push_back({"backup dropped without any reply", kBackupFile, {.drop = true}, kConnectionLost, ""});
    for (std::int64_t offset : {0, 1, 40}) {
        faults.push_back({"backup manifest dropped after " + std::to_string(offset) + " bytes",
                          "backup/manifest.json",
                          {.truncateAfter = offset},
                          kConnectionLost,
                          ""});
        faults.push_back({"report manifest dropped after " + std::to_string(offset) + " bytes",
                          "reports/manifest.json",
                          {.truncateAfter = offset},
                          "",
                          kConnectionLost});
        faults.push_back({"generate reply dropped after " + std::to_string(offset) + " bytes",
                          "reports/generate",
                          {.truncateAfter = offset},
                          "",
                          kConnectionLost,
                          true});
    }
    for (const ReportFile& file : kNewerSet.files) {
        const auto size = static_cast<std::int64_t>(file.contents.size());
        std::set<std::int64_t> offsets{0, 1, size - 1};
        if (size > kMiB)
            offsets.insert({kMiB - 1, kMiB, kMiB + 1});
        for (std::int64_t offset : offsets) {
            if (offset >= size)
                continue; // nothing would be missing
            faults.push_back({file.name + " dropped after " + std::to_string(offset) + " bytes",
                              reportPath(file),
                              {.truncateAfter = offset},
                              "",
                              kConnectionLost});
        }
        faults.push_back(
            {file.name + " dropped without any reply", reportPath(file), {.drop = true}, "", kConnectionLost});
    }
    runAll(faults);
}

TEST(FaultSuite, StallsPastTheIdleTimeout) {
    const std::vector<Fault> faults = {
        {"backup manifest silent", "backup/manifest.json", {.delay = kSilence}, kTimedOut, ""},
        {"backup stalls before the body", kBackupFile, {.stallAfter = 0}, kTimedOut, ""},
        {"backup stalls after 1 MiB", kBackupFile, {.stallAfter = kMiB}, kTimedOut, ""},
        {"report manifest stalls", "reports/manifest.json", {.stallAfter = 10}, "", kTimedOut},
        {"report file stalls after 1 MiB", reportPath(kNewerSet.files[1]), {.stallAfter = kMiB}, "", kTimedOut},
        {"last report file silent", reportPath(kNewerSet.files[3]), {.delay = kSilence}, "", kTimedOut},
        {"generate silent", "reports/generate", {.delay = kSilence}, "", kTimedOut, true},
    };
    runAll(faults);
}

TEST(FaultSuite, WrongContentLength) {
    const auto backupSize = static_cast<std::int64_t>(kNewerContents.size());
    std::vector<Fault> faults = {
        // A length other than the manifest's is refused before the body is read.
        {"backup announces more", kBackupFile, {.contentLength = backupSize + 1000}, kSizeMismatch, ""},
        {"backup announces one byte less", kBackupFile, {.contentLength = backupSize - 1}, kSizeMismatch, ""},
        {"backup manifest announces less", "backup/manifest.json", {.contentLength = 20}, kInvalidManifest, ""},
        {"report manifest announces less", "reports/manifest.json", {.contentLength = 20}, "", kInvalidReportManifest},
        {"report manifest announces more", "reports/manifest.json", {.contentLength = 100000}, "", kConnectionLost},
    };
    for (const ReportFile& file : kNewerSet.files) {
        const auto size = static_cast<std::int64_t>(file.contents.size());
        faults.push_back(
            {file.name + " announces more", reportPath(file), {.contentLength = size + 7}, "", kSizeMismatch});
        faults.push_back(
            {file.name + " announces less", reportPath(file), {.contentLength = size - 1}, "", kSizeMismatch});
    }
    runAll(faults);
}

// A 200 reply that announces an empty body and then sends one anyway leaves those bytes on the
// connection: it must not carry the next request (here the report manifest), which would read
// them as its reply.
TEST(FaultSuite, BodyAfterAnEmptyContentLengthDoesNotSpoilTheNextRequest) {
    const Fault fault{"backup announces nothing", kBackupFile, {.contentLength = 0}, kSizeMismatch, ""};
    runAll({fault, fault}); // the backup replaced, and under a new name
}

TEST(FaultSuite, ReplacedBytes) {
    std::string flipped = kNewerContents;
    flipped[flipped.size() / 2] ^= 1;
    std::vector<Fault> faults = {
        {"backup with one bit flipped", kBackupFile, {.body = flipped}, kHashMismatch, ""},
        {"backup one byte longer", kBackupFile, {.body = kNewerContents + "!"}, kSizeMismatch, ""},
    };
    for (const ReportFile& file : kNewerSet.files) {
        std::string other = file.contents;
        other.back() ^= 0x20;
        faults.push_back({file.name + " with other bytes", reportPath(file), {.body = other}, "", kHashMismatch});
    }
    runAll(faults);
}

TEST(FaultSuite, ErrorStatusesAtEveryRequest) {
    std::vector<std::pair<std::string, bool>> requests = {
        {"backup/manifest.json", true}, {kBackupFile, true}, {"reports/manifest.json", false}};
    for (const ReportFile& file : kNewerSet.files)
        requests.emplace_back(reportPath(file), false);
    std::vector<Fault> faults;
    for (int status : {429, 500, 503, 404}) {
        const std::string message = status == 429 ? kRateLimited : httpStatus(status);
        for (const auto& [path, isBackup] : requests)
            faults.push_back({path + " answers " + std::to_string(status),
                              path,
                              {.status = status},
                              isBackup ? message : "",
                              isBackup ? "" : message});
        // The generation request has its own meaning for 500 and 503.
        const std::string generateMessage = status == 500 ? kReportFailed : status == 503 ? kReportBusy : message;
        faults.push_back({"generate answers " + std::to_string(status),
                          "reports/generate",
                          {.status = status},
                          "",
                          generateMessage,
                          true});
    }
    runAll(faults);
}

TEST(FaultSuite, CertificatesAndIdentities) {
    const std::vector<Fault> faults = {
        {"server certificate from an untrusted root",
         "",
         {},
         kServerUntrusted,
         kServerUntrusted,
         false,
         ServerKind::untrusted},
        {"server certificate for another host",
         "",
         {},
         kServerUntrusted,
         kServerUntrusted,
         false,
         ServerKind::wrongHost},
        {"nothing listens", "", {}, kUnreachable, kUnreachable, false, ServerKind::stopped},
        {"no identity", "", {}, kNoIdentity, kNoIdentity, false, ServerKind::normal, IdentitySetup::storeEmpty},
        {"only an expired identity",
         "",
         {},
         kExpiredIdentity,
         kExpiredIdentity,
         false,
         ServerKind::normal,
         IdentitySetup::storeExpired},
        {"identity of another CA",
         "",
         {},
         kCertificateRejected,
         kCertificateRejected,
         false,
         ServerKind::normal,
         IdentitySetup::storeForeign},
        {"identity of another CA, TLS 1.2",
         "",
         {},
         kCertificateRejected,
         kCertificateRejected,
         false,
         ServerKind::tls12,
         IdentitySetup::storeForeign},
        {"expired identity presented",
         "",
         {},
         kCertificateRejected,
         kCertificateRejected,
         false,
         ServerKind::normal,
         IdentitySetup::presentExpired},
        {"expired identity presented, TLS 1.2",
         "",
         {},
         kCertificateRejected,
         kCertificateRejected,
         false,
         ServerKind::tls12,
         IdentitySetup::presentExpired},
        {"expired identity presented, generate",
         "",
         {},
         kCertificateRejected,
         kCertificateRejected,
         true,
         ServerKind::normal,
         IdentitySetup::presentExpired},
    };
    runAll(faults);
}

} // namespace
} // namespace vendaro::reliability
