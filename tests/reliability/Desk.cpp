/*
 * Shared fixtures for the reliability suites: reproducible test bytes, manifest JSON for backups
 * and report sets, and publishing both on a test server. A Desk ties a settings file, an identity
 * store and the two services to one server. Each run is posted onto the desk's main loop, which
 * then blocks until the run's completion quits it or a watchdog gives up after kRunLimit. Closing
 * helpers check files on disk against their expected size and digest, and read this process's
 * memory and descriptor counts.
 */
#include "reliability/Desk.h"

#include "base/ProductIdentity.h"
#include "base/SerialQueue.h"
#include "files/FileChecks.h"

#include <fstream>
#include <sstream>

namespace vendaro::reliability {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A run that has not ended by then has hung; the suites count that as a failure.
constexpr auto kRunLimit = 90s;

// Every file entry claims two rows whatever its contents hold; size is the byte count and sha256
// the digest of the same bytes.
std::string fileJson(const ReportFile& file) {
    return R"({"name": ")" + file.name + R"(", "rows": 2, "size": )" + std::to_string(file.contents.size()) +
           R"(, "sha256": ")" + sha256Of(file.contents) + "\"}";
}

} // namespace

std::string patternBytes(std::size_t size, std::uint32_t seed) {
    std::string data(size, '\0');
    // One xorshift step per byte, keeping the low 8 bits; seed 0 starts from state 1, so it still
    // yields varied bytes.
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xff);
    }
    return data;
}

std::string Backup::manifestJson() const {
    // Values are inserted without escaping, so filename and created must hold no quotes or
    // backslashes.
    return R"({"filename": ")" + filename + R"(", "sha256": ")" + sha256Of(contents) + R"(", "size": )" +
           std::to_string(contents.size()) + R"(, "created": ")" + created + "\"}";
}

std::string ReportSet::manifestJson() const {
    std::string json = R"({"set": ")" + set + R"(", "created": ")" + created + R"(", "files": [)";
    for (std::size_t i = 0; i < files.size(); ++i)
        json += (i > 0 ? ", " : "") + fileJson(files[i]);
    return json + "]}";
}

void publish(const test::TestServer& server, const Backup& backup) {
    server.putFile("backup/" + backup.filename, backup.contents);
    server.putFile("backup/manifest.json", backup.manifestJson());
}

void publish(const test::TestServer& server, const ReportSet& set) {
    for (const auto& file : set.files)
        server.putFile("reports/" + set.set + "/" + file.name, file.contents);
    server.putFile("reports/manifest.json", set.manifestJson());
}

void CountingLog::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    ++count_;
    last_ = line;
}

std::size_t CountingLog::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::string CountingLog::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

// Relies on member order: home is declared before store and settings, so its path exists when they
// are built.
Desk::Desk() : store(home / ".config" / kProgramIdentifier / "settings.json"), settings(store, home / "Downloads") {
    useIdentity(test::TestIdentity::valid);
}

Desk::~Desk() {
    disconnect();
}

void Desk::disconnect() {
    // The services end their work queues first; the client's sessions go after them.
    backup.reset();
    // Resetting empty pointers does nothing, so both the destructor and connect may call this with
    // nothing connected.
    reports.reset();
    client.reset();
}

void Desk::connect(const test::TestServer& server, test::TestClientOptions options) {
    disconnect();
    // The desk's store is used only when the caller names neither a folder nor an identity to
    // present.
    if (options.identityFolder.empty() && !options.identity)
        options.identityFolder = identities.path();
    client = test::makeTestClient(server, std::move(options));
    // The folder locks stay in the desk's home, as the command's do in the user's.
    const auto locks = home / ".config" / kProgramIdentifier / "locks";
    backup = std::make_unique<SyncService>(settings, *client, mainLoop, std::make_unique<SerialQueue>("Halvora.sync"),
                                           log, clock, locks);
    reports = std::make_unique<ReportService>(settings, *client, mainLoop,
                                              std::make_unique<SerialQueue>("Halvora.reports"), log, clock, locks);
}

void Desk::useIdentity(std::optional<test::TestIdentity> identity) {
    std::error_code ignored;
    // Errors are ignored so that a missing folder is no failure; the folder is then made again,
    // empty.
    fs::remove_all(identities.path(), ignored);
    fs::create_directories(identities.path());
    if (identity)
        test::TestPki::instance().install(*identity, test::IdentityFormat::pem, identities.path(), "office.pem");
}

template <class Outcome, class Start> std::optional<Outcome> Desk::runUntilDone(Start start) {
    std::optional<Outcome> result;
    // Posted before run() so that start executes on the loop's own thread, and its completion's
    // quit ends run() below.
    mainLoop.post([&] {
        start([&](Outcome outcome) {
            result.emplace(std::move(outcome));
            mainLoop.quit();
        });
    });
    // Set before arming, because the watchdog stops re-arming once running_ is false.
    running_ = true;
    deadline_ = std::chrono::steady_clock::now() + kRunLimit;
    armWatchdog();
    mainLoop.run();
    running_ = false;
    // Empty when the watchdog quit the loop before any completion arrived.
    return result;
}

// One delayed task at most, re-armed while a run lasts: a soak of thousands of runs leaves no
// pile of pending guards behind.
void Desk::armWatchdog() {
    if (watchdogPending_)
        return;
    watchdogPending_ = true;
    // Checked once a second, so a hung run ends roughly between 90 and 91 seconds after it began.
    mainLoop.postAfter(std::chrono::seconds(1), [this] {
        watchdogPending_ = false;
        if (!running_)
            return;
        if (std::chrono::steady_clock::now() > deadline_)
            mainLoop.quit(); // hung: the run gives no outcome
        else
            armWatchdog();
    });
}

std::optional<SyncOutcome> Desk::syncBackup() {
    // Capturing by reference holds because runUntilDone calls this lambda before it returns.
    return runUntilDone<SyncOutcome>([&](SyncService::Completion done) { backup->sync(std::move(done)); });
}

std::optional<ReportOutcome> Desk::runReports(ReportActivity activity) {
    return runUntilDone<ReportOutcome>(
        [&](ReportService::Completion done) { reports->run(activity, std::move(done)); });
}

std::vector<std::string> hiddenEntries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error-code overload makes a missing folder yield an empty list instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string().starts_with("."))
            names.push_back(entry.path().filename().string());
    return names;
}

bool holds(const fs::path& file, const Backup& backup) {
    return checkDownload(file, static_cast<std::int64_t>(backup.contents.size()), sha256Of(backup.contents)).ok();
}

bool holds(const fs::path& directory, const ReportSet& set) {
    // Stops at the first file that is missing or differs.
    for (const auto& file : set.files)
        if (!checkDownload(directory / file.name, static_cast<std::int64_t>(file.contents.size()),
                           sha256Of(file.contents))
                 .ok())
            return false;
    return true;
}

std::int64_t residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 is a prefix test; the value is in kilobytes, and -1 means the line
        // or the file could not be read.
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            std::int64_t kib = -1;
            fields >> kib;
            return kib;
        }
    }
    return -1;
}

int openDescriptors() {
    int count = 0;
    std::error_code error;
    // Increments with an error code and stops at the first error instead of throwing.
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
        ++count;
    return count - 1; // the iterator's own descriptor
}

} // namespace vendaro::reliability
