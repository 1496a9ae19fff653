#pragma once

#include "app/RunFrame.h"
#include "base/Clock.h"
#include "base/FolderLock.h"
#include "base/Liveness.h"
#include "base/Queue.h"
#include "base/SystemLog.h"
#include "errors/Result.h"
#include "net/HTTPClient.h"
#include "reports/ReportOutcome.h"
#include "reports/ReportSetRecord.h"
#include "settings/Settings.h"

#include <functional>
#include <memory>

namespace vendaro {

// A report service as the status menu starts and watches it: ReportService, or a stand-in that
// a test finishes by hand. Main queue only.
class ReportRunner {
public:
    virtual ~ReportRunner() = default;
    virtual void run(ReportActivity activity, std::function<void(ReportOutcome)> completion) = 0;
    virtual ReportActivity activity() const = 0;
};

// Brings the current report set into the report folder, one run at a time. A sync reads
// the manifest the server has; a generate asks the server for a new set first. Then both
// end as empty, as up to date, or download every file in manifest order into a hidden
// staging directory, verify each, and install the set into its own directory.
//
// Queues: run(), activity() and the completion belong to the main queue; identity check,
// manifest processing and installation run on the work queue ("Halvora.reports"); replies
// are mapped, and each downloaded file is checked, on the sessions' callback queues, so that
// nothing is handed between threads from one file to the next; a file is checked after the
// next file's request has gone out. Over a connection that multiplexes (HTTP/2) a few files
// are in flight at once on it; over HTTP/1.1 one at a time, so the set never needs a second
// connection. Nothing half-downloaded stays in the report folder after a failure: a failed
// file ends the run once the transfers still writing into the staging directory are over.
//
// A run's frame is a RunFrame: it holds the FolderLock of the report folder from its start until
// its results are in the settings, so that a run of another process (the agent, the sync command)
// or of another service on the same folder waits for it on its own work queue, then reads the set
// records this one left. Destroying the service ends such a wait at once and drops the run under way.
class ReportService final : public ReportRunner {
public:
    using Completion = std::function<void(ReportOutcome)>;

    // The label of the work queue the owner makes for it (thread name, log lines).
    static constexpr const char* kWorkQueueLabel = "Halvora.reports";
    // Files of a set in flight at once over a connection that multiplexes (HTTP/2); enough to
    // keep the server busy while the agent writes and checks what arrived.
    static constexpr std::size_t kMultiplexedFiles = 16;

    // lockDirectory: where the folder locks live; every process sharing a report folder must
    // use the same one.
    ReportService(Settings& settings, HTTPClient& client, Queue& mainQueue, std::unique_ptr<Queue> workQueue,
                  SystemLog& log, const Clock& clock,
                  std::filesystem::path lockDirectory = FolderLock::defaultDirectory());
    ~ReportService() override;

    // syncing starts with the manifest, generating with the request for a new set. While a
    // run is active this returns at once and the completion is never called. Otherwise the
    // completion gets the outcome once, on the main queue, after the settings are updated
    // and activity() is idle again.
    void run(ReportActivity activity, Completion completion) override;
    ReportActivity activity() const override;

    // Called on the work queue when a run has to wait for another run on the same folder,
    // before it waits (the sync command says so on a terminal). Set before starting runs.
    void setLockWaitHandler(std::function<void()> handler) { frame_.setLockWaitHandler(std::move(handler)); }

private:
    struct Run;

    using Frame = RunFrame<Run, ReportOutcome>;

    std::optional<Error> readRecords(Run& run);
    void proceed(std::shared_ptr<Run> run);
    void fetchManifest(std::shared_ptr<Run> run);
    void requestGeneration(std::shared_ptr<Run> run);
    void handleManifestReply(std::shared_ptr<Run> run, const HttpReply& reply);
    void processManifest(std::shared_ptr<Run> run);
    void downloadFile(std::shared_ptr<Run> run, std::size_t index);
    void fileArrived(std::shared_ptr<Run> run, std::size_t index, HttpReply reply);
    static std::size_t filesInFlight(const Run& run);
    Status verifyFile(const Run& run, std::size_t index, const std::string& writtenDigest) const;
    void installSet(std::shared_ptr<Run> run);
    void discardStagedFiles(const Run& run);
    void failAfterStaging(std::shared_ptr<Run> run, Error error);
    static void finish(std::shared_ptr<Run> run, ReportOutcome outcome);
    std::error_code recordOutcome(const Run& run, const ReportOutcome& outcome);

    Settings& settings_;
    HTTPClient& client_;
    [[maybe_unused]] Queue& mainQueue_; // the queue asserts only, gone from builds without them
    Queue* const workQueue_;            // the frame's
    SystemLog& log_;
    const Clock& clock_;
    // What the run under way does; idle once the frame no longer runs.
    ReportActivity activity_ = ReportActivity::idle;
    // Destroyed before the rest, it ends the work queue while all its steps use is still there.
    Frame frame_;
    // Last, so ended first: every session completion and work-queue step of a run is bound to
    // it, and does nothing once the service is going (a transfer may end on the session's
    // thread after that).
    Liveness liveness_;
};

} // namespace vendaro
