// Soak: many runs in a row (a backup sync and a report sync each, as the hourly timer starts
// them) in one process against the real HTTPS test server, with the server's behaviour
// switched between runs: healthy, new backups and sets, 404, 500, 429, truncated replies,
// wrong bytes, stalls past the idle timeout, report generation. The process's resident
// memory (VmRSS) and open descriptors must stay level; every healthy run must succeed and
// leave the newest backup and set complete on disk.
//
//     reliability_soak [--runs N] [--max-rss-growth-kib K] [--max-fd-growth N]
//
// Exit status 0 when all runs behaved and memory and descriptors stayed within the bounds.

#include "reliability/Desk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace vendaro::reliability {
namespace {

using namespace std::chrono_literals;
using test::Rule;
using test::TestServer;

// After a failed backup run the folder may keep the cut download's part and its binding for the
// next run, and nothing else hidden: the part a true start of the backup.
bool onlyAKeptPart(const std::filesystem::path& folder, const Backup& backup) {
    // The cut download is kept as the backup's name, hidden with a leading dot and ending in
    // ".download", beside a ".resume" file; for vendaro-3.sql.gz that is
    // ".vendaro-3.sql.gz.download" and ".vendaro-3.sql.gz.download.resume".
    const std::string part = "." + backup.filename + ".download";
    auto hidden = hiddenEntries(folder);
    // The part's name is a prefix of the resume file's name, so after sorting it always comes
    // first, matching the order of the list it is compared with, whatever order hiddenEntries
    // returns.
    std::sort(hidden.begin(), hidden.end());
    if (hidden != std::vector<std::string>{part, part + ".resume"})
        return false;
    // A part that cannot be opened reads as empty and so fails the check below.
    std::ifstream in(folder / part, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kept bytes must be non-empty, strictly shorter than the backup and equal to its first
    // bytes; a part as long as the whole backup, or one with any byte different, does not count as
    // a true start.
    return !kept.empty() && kept.size() < backup.contents.size() && backup.contents.compare(0, kept.size(), kept) == 0;
}

// Defaults hold unless parse overrides them from the command line.
struct Options {
    int runs = 1000;
    // After the warm-up (one pass through every kind of run), growth beyond these fails.
    std::int64_t maxRssGrowthKiB = 4096;
    // A small allowance over the warm-up count before the run counts as failed.
    int maxFdGrowth = 2;
};

// One kind of run: what the server changes and how it misbehaves, and whether the backup and
// the report run must succeed.
enum class Kind {
    // Runs take these kinds in order by index modulo kKinds, so run 1 is this kind, run 13 this
    // kind again, and so on; the order decides what each run finds on the server.
    healthyWithNewBackupAndSet,
    healthy,
    backupManifest500,
    newBackupFile404,
    newBackupTruncated,
    healthyAgain,
    newSetFileTruncated,
    reportManifest429,
    healthyOnceMore,
    newBothWithWrongBytes,
    newSetFile404,
    generate,
    count,
};
// Twelve kinds; count must stay the last enumerator for this to hold.
constexpr int kKinds = static_cast<int>(Kind::count);
// Every so many runs a stall past the idle timeout replaces the run of the schedule.
constexpr int kStallEvery = 97;

// The three healthy kinds share one label; count and any other value fall through to "?".
const char* nameOf(Kind kind) {
    switch (kind) {
    case Kind::healthyWithNewBackupAndSet:
        return "healthy, new backup and set";
    case Kind::healthy:
    case Kind::healthyAgain:
    case Kind::healthyOnceMore:
        return "healthy";
    case Kind::backupManifest500:
        return "backup manifest 500";
    case Kind::newBackupFile404:
        return "new backup, file 404";
    case Kind::newBackupTruncated:
        return "new backup, truncated";
    case Kind::newSetFileTruncated:
        return "new set, a file truncated";
    case Kind::reportManifest429:
        return "report manifest 429";
    case Kind::newBothWithWrongBytes:
        return "new backup and set, wrong bytes";
    case Kind::newSetFile404:
        return "new set, a file 404";
    case Kind::generate:
        return "report generation";
    case Kind::count:
        break;
    }
    return "?";
}

class Soak {
public:
    explicit Soak(Options options) : options_(options) {}

    // Connects, then publishes a first backup and set, all before the start figures are taken, so
    // that run 1 already has something to download.
    int run() {
        // A stall costs this long; a healthy transfer on a loaded machine must never come near it.
        desk_.connect(server_, {.requestTimeout = 5000ms, .longRequestTimeout = 5000ms});
        newBackup();
        newSet();
        const std::int64_t rssStart = residentKiB();
        const int fdStart = openDescriptors();
        std::printf("soak: %d runs; at the start VmRSS %lld KiB, %d open descriptors\n", options_.runs,
                    static_cast<long long>(rssStart), fdStart);
        std::fflush(stdout);

        std::int64_t rssWarm = rssStart;
        int fdWarm = fdStart;
        // Two passes through the schedule, 24 runs by default; with --runs 10 the baseline is
        // taken at the last run, so growth is measured over no runs at all.
        const int warmUp = std::min(options_.runs, 2 * kKinds);
        for (int i = 0; i < options_.runs; ++i) {
            step(i);
            // The baseline for the growth bounds is taken right after the warm-up run, not at the
            // start.
            if (i + 1 == warmUp) {
                rssWarm = residentKiB();
                fdWarm = openDescriptors();
                std::printf("soak: after %d runs of warm-up VmRSS %lld KiB, %d open descriptors\n", warmUp,
                            static_cast<long long>(rssWarm), fdWarm);
            }
            // A progress line every 100 runs, flushed so a hung or killed soak still shows how far
            // it got.
            if ((i + 1) % 100 == 0) {
                std::printf("soak: %d runs, VmRSS %lld KiB, %d open descriptors, %d unexpected outcomes\n", i + 1,
                            static_cast<long long>(residentKiB()), openDescriptors(), unexpected_);
                std::fflush(stdout);
            }
        }

        const std::int64_t rssEnd = residentKiB();
        const int fdEnd = openDescriptors();
        std::printf("Soak: %d runs (%d backups, %d sets offered, %d stalls), %d unexpected outcomes; "
                    "VmRSS %lld KiB at the start, %lld KiB after warm-up, %lld KiB at the end; "
                    "open descriptors %d at the start, %d after warm-up, %d at the end\n",
                    options_.runs, backupCounter_, setCounter_, stalls_, unexpected_, static_cast<long long>(rssStart),
                    static_cast<long long>(rssWarm), static_cast<long long>(rssEnd), fdStart, fdWarm, fdEnd);
        // Any unexpected outcome fails the soak even when memory and descriptors stayed within
        // bounds.
        bool ok = unexpected_ == 0;
        // Growth counts from the warm-up figures, so memory used by the first passes is not held
        // against the bounds.
        if (rssEnd - rssWarm > options_.maxRssGrowthKiB) {
            std::printf("FAILED: resident memory grew by %lld KiB after warm-up (bound %lld KiB)\n",
                        static_cast<long long>(rssEnd - rssWarm), static_cast<long long>(options_.maxRssGrowthKiB));
            ok = false;
        }
        if (fdEnd - fdWarm > options_.maxFdGrowth) {
            std::printf("FAILED: open descriptors grew by %d after warm-up (bound %d)\n", fdEnd - fdWarm,
                        options_.maxFdGrowth);
            ok = false;
        }
        std::fflush(stdout);
        return ok ? 0 : 1;
    }

private:
    // Each call publishes a fresh backup that becomes the one the next sync must fetch; counter 3
    // gives vendaro-3.sql.gz of 262144 + 3 = 262147 bytes, from a pattern seeded with 3.
    void newBackup() {
        ++backupCounter_;
        // Sizes vary, so no two backups share a size by accident.
        backup_ = Backup{"vendaro-" + std::to_string(backupCounter_) + ".sql.gz",
                         patternBytes(256 * 1024 + static_cast<std::size_t>(backupCounter_ % 997),
                                      static_cast<std::uint32_t>(backupCounter_)),
                         "2026-12-06T22:15:00Z"};
        publish(server_, backup_);
    }

    // The name encodes the counter as minutes: counter 1 gives "20260101-000100", counter 1440
    // gives "20260102-000000".
    void newSet() {
        ++setCounter_;
        // One set per minute from 2026-01-01 00:00 on: valid, distinct names.
        const int minutes = setCounter_;
        char name[32];
        std::snprintf(name, sizeof name, "202601%02d-%02d%02d00", 1 + minutes / 1440, minutes / 60 % 24, minutes % 60);
        set_ = ReportSet{name, "2026-01-01T00:00:00Z", {}};
        // Three files, each sized 2000 + 731·f + counter modulo 113 bytes; for counter 1, file 0
        // has 2001 bytes and file 2 has 3463.
        for (int f = 0; f < 3; ++f)
            set_.files.push_back({"datei-" + std::to_string(f) + ".csv",
                                  patternBytes(2000 + static_cast<std::size_t>(f * 731 + setCounter_ % 113),
                                               static_cast<std::uint32_t>(setCounter_ * 7 + f))});
        publish(server_, set_);
        // The generate path serves the new set's manifest, so a generating run is answered with
        // the newest set.
        server_.putFile("reports/generate", set_.manifestJson());
    }

    // Server paths that the rules in step are attached to.
    std::string backupPath() const { return "backup/" + backup_.filename; }
    std::string reportFilePath(int index) const { return "reports/" + set_.set + "/" + set_.files[index].name; }

    // Runs one backup sync and one report sync against the server prepared for this index, then
    // checks the results against what this kind expects.
    void step(int index) {
        // Rules from the previous run are dropped first; otherwise a 404 or stall would carry into
        // a run meant to be healthy.
        server_.clearRules();
        // Runs 97, 194, 291 and so on (index 96 modulo 97) stall instead of their kind; the kind
        // is still computed but only "stall" is reported.
        const bool stall = index % kStallEvery == kStallEvery - 1;
        const auto kind = static_cast<Kind>(index % kKinds);
        bool backupFails = false;
        bool reportFails = false;
        ReportActivity activity = ReportActivity::syncing;
        if (stall) {
            ++stalls_;
            newBackup();
            // A fresh backup is published so the stalled transfer is a new download; the 5000 ms
            // timeouts set in run must end it with a failed backup run.
            server_.setRule(backupPath(), {.stallAfter = 1000});
            backupFails = true;
        } else {
            switch (kind) {
            case Kind::healthyWithNewBackupAndSet:
                newBackup();
                newSet();
                break;
            case Kind::healthy:
            case Kind::healthyAgain:
            case Kind::healthyOnceMore:
                break;
            case Kind::backupManifest500:
                server_.setRule("backup/manifest.json", {.status = 500});
                backupFails = true;
                break;
            case Kind::newBackupFile404:
                newBackup();
                server_.setRule(backupPath(), {.status = 404});
                backupFails = true;
                break;
            case Kind::newBackupTruncated:
                newBackup();
                // Every backup has at least 262144 bytes, so cutting after 100000 always leaves
                // the reply short; this is the case that may leave a kept part checked by
                // onlyAKeptPart.
                server_.setRule(backupPath(), {.truncateAfter = 100000});
                backupFails = true;
                break;
            case Kind::newSetFileTruncated:
                newSet();
                // File 1 has at least 2731 bytes, so cutting after 1000 always leaves it short.
                server_.setRule(reportFilePath(1), {.truncateAfter = 1000});
                reportFails = true;
                break;
            case Kind::reportManifest429:
                server_.setRule("reports/manifest.json", {.status = 429});
                reportFails = true;
                break;
            // The replies keep their full length and only one bit differs, in the middle of the
            // backup and in the first byte of file 2, so only a check of the contents can catch
            // them.
            case Kind::newBothWithWrongBytes: {
                newBackup();
                newSet();
                std::string flipped = backup_.contents;
                flipped[flipped.size() / 2] ^= 1;
                server_.setRule(backupPath(), {.body = flipped});
                std::string other = set_.files[2].contents;
                other[0] ^= 1;
                server_.setRule(reportFilePath(2), {.body = other});
                backupFails = true;
                reportFails = true;
                break;
            }
            case Kind::newSetFile404:
                newSet();
                server_.setRule(reportFilePath(0), {.status = 404});
                reportFails = true;
                break;
            case Kind::generate:
                newSet();
                // This kind drives the report run through generation instead of a plain sync.
                activity = ReportActivity::generating;
                break;
            case Kind::count:
                break;
            }
        }

        // Both runs happen in every step, backup first; an empty result means the run did not end.
        const auto backup = desk_.syncBackup();
        const auto reports = desk_.runReports(activity);
        // Any outcome other than failed counts as success.
        const bool backupOk = backup && backup->kind() != SyncOutcome::Kind::failed;
        const bool reportOk = reports && reports->kind() != ReportOutcome::Kind::failed;
        std::string problem;
        // Checks stop at the first problem: whether both runs ended, then each result against what
        // the kind expects, then the newest backup and set on disk, then hidden leftovers, where
        // only a failed backup may leave its kept part and resume file and the report folder must
        // have none.
        if (!backup || !reports)
            problem = "a run did not end";
        else if (backupOk == backupFails)
            problem = backupOk ? "the backup run succeeded" : "the backup run failed: " + userMessage(backup->error());
        else if (reportOk == reportFails)
            problem = reportOk ? "the report run succeeded" : "the report run failed: " + userMessage(reports->error());
        else if (backupOk && !holds(desk_.backupFolder() / backup_.filename, backup_))
            problem = "the newest backup is not complete on disk";
        else if (reportOk && !(reports->directory() && holds(*reports->directory(), set_)))
            problem = "the newest set is not complete on disk";
        else if (!(hiddenEntries(desk_.backupFolder()).empty() ||
                   (!backupOk && onlyAKeptPart(desk_.backupFolder(), backup_))) ||
                 !hiddenEntries(desk_.reportFolder()).empty())
            problem = "something hidden is left in the backup or report folder";
        // The run is numbered from 1 in the message.
        if (!problem.empty()) {
            ++unexpected_;
            std::printf("run %d (%s): %s\n", index + 1, stall ? "stall" : nameOf(kind), problem.c_str());
        }
    }

    // backup_ and set_ always hold the newest backup and set published to the server, which the
    // disk checks compare against.
    Options options_;
    TestServer server_;
    Desk desk_;
    Backup backup_;
    ReportSet set_;
    // The counters name and seed every new backup and set and appear in the summary.
    int backupCounter_ = 0;
    int setCounter_ = 0;
    int stalls_ = 0;
    int unexpected_ = 0;
};

// Each flag must be followed by a value; a missing value or an unknown flag fails, and since atoi
// gives 0 for text that is not a number, a run count like "x" fails through the check below.
bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (arg == "--runs")
            options.runs = std::atoi(value);
        else if (arg == "--max-rss-growth-kib")
            options.maxRssGrowthKiB = std::atoll(value);
        else if (arg == "--max-fd-growth")
            options.maxFdGrowth = std::atoi(value);
        else
            return false;
    }
    return options.runs > 0;
}

} // namespace
} // namespace vendaro::reliability

// Exit 2 for bad arguments, 1 for a failed soak or an exception, 0 otherwise.
int main(int argc, char** argv) {
    vendaro::reliability::Options options;
    if (!vendaro::reliability::parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: reliability_soak [--runs N] [--max-rss-growth-kib K] [--max-fd-growth N]\n");
        return 2;
    }
    try {
        return vendaro::reliability::Soak(options).run();
    } catch (const std::exception& error) {
        std::printf("FAILED: %s\n", error.what());
        return 1;
    }
}
