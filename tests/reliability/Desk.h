#pragma once

// What the reliability suites share: one office machine (settings file, backup and report
// folders, identity store, main queue and the two real services) talking to the real test
// server, the backups and report sets a server can offer, and the checks of what is on disk.

#include "backup/SyncService.h"
#include "base/RunLoop.h"
#include "reports/ReportService.h"
#include "settings/JsonSettingsFile.h"
#include "settings/Settings.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestServer.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendaro::reliability {

using test::sha256Of;
// Bytes that differ for every seed and do not compress away.
std::string patternBytes(std::size_t size, std::uint32_t seed);

struct Backup {
    std::string filename;
    std::string contents;
    std::string created = "2026-12-06T22:15:00Z";
    std::string manifestJson() const;
};

struct ReportFile {
    std::string name;
    std::string contents;
};

struct ReportSet {
    std::string set; // YYYYMMDD-hhmmss
    std::string created;
    std::vector<ReportFile> files;
    std::string manifestJson() const;
};

// Puts the backup and its manifest (or the set's files and its manifest) below the docroot.
void publish(const test::TestServer& server, const Backup& backup);
void publish(const test::TestServer& server, const ReportSet& set);

// Keeps only the count and the last line: a soak writes thousands.
class CountingLog final : public SystemLog {
public:
    void write(std::string_view line) override;
    std::size_t count() const;
    std::string last() const;

private:
    mutable std::mutex mutex_;
    std::size_t count_ = 0;
    std::string last_;
};

// One user's machine. connect() aims fresh services at a server (the settings and folders
// stay); the runs are driven on the test thread's main loop.
class Desk {
public:
    Desk();
    ~Desk();

    void connect(const test::TestServer& server, test::TestClientOptions options = {});
    // Replaces the identity store's contents (none: an empty store).
    void useIdentity(std::optional<test::TestIdentity> identity);

    // One run each, as the agent starts them; none when the run did not end in time.
    std::optional<SyncOutcome> syncBackup();
    std::optional<ReportOutcome> runReports(ReportActivity activity = ReportActivity::syncing);

    std::filesystem::path backupFolder() { return settings.backupFolder(); }
    std::filesystem::path reportFolder() { return settings.reportFolder(); }
    std::optional<std::string> lastError() { return settings.stringForKey(Settings::Keys::lastError); }
    std::optional<std::string> lastReportError() { return settings.stringForKey(Settings::Keys::lastReportError); }

    test::TempDir home;
    test::TempDir identities;
    JsonSettingsFile store;
    Settings settings;
    RunLoop mainLoop{"main"};
    CountingLog log;
    SystemClock clock;
    std::unique_ptr<HTTPClient> client;
    std::unique_ptr<SyncService> backup;
    std::unique_ptr<ReportService> reports;

private:
    template <class Outcome, class Start> std::optional<Outcome> runUntilDone(Start start);
    void armWatchdog();
    void disconnect();

    bool running_ = false;
    bool watchdogPending_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

// Hidden entries of a folder (names starting with "."): what an interrupted or failed run
// could leave behind.
std::vector<std::string> hiddenEntries(const std::filesystem::path& folder);
// The file has exactly the backup's size and digest.
bool holds(const std::filesystem::path& file, const Backup& backup);
// Every file of the set is in the directory with its size and digest.
bool holds(const std::filesystem::path& directory, const ReportSet& set);

// The resident memory and the open descriptors of this process.
std::int64_t residentKiB();
int openDescriptors();

} // namespace vendaro::reliability
