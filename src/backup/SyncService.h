#pragma once

#include "app/RunFrame.h"
#include "backup/SyncOutcome.h"
#include "base/Clock.h"
#include "base/FolderLock.h"
#include "base/Liveness.h"
#include "base/Queue.h"
#include "base/SystemLog.h"
#include "net/HTTPClient.h"
#include "settings/Settings.h"

#include <functional>
#include <memory>

namespace vendaro {

class BackupVerdicts;
class RunHistory;

// A backup service as the status menu starts and watches it: SyncService, or a stand-in that
// a test finishes by hand. Main queue only.
class BackupRunner {
public:
    virtual ~BackupRunner() = default;
    virtual void sync(std::function<void(SyncOutcome)> completion) = 0;
    virtual bool isRunning() const = 0;
};

// Carries out backup runs, one at a time: manifest, comparison with the backup folder,
// download under a hidden temporary name (going on from the part an earlier run kept, see
// PartialDownload.h), size and digest check, atomic install, and the
// record in the settings with the newest seven downloads kept (and the newest readable one beside them).
//
// Queues: sync(), isRunning() and the completion belong to the main queue; identity check,
// file work and installation run on the work queue ("Halvora.sync"); replies are mapped on
// the session's callback queue. A run carries its own copied context from hop to hop, so the
// three share no state. While the backup downloads, a FollowingDigest reads it back from the
// disk on a thread of its own and feeds both the digest and the test of its gzip stream, so
// that each byte is read once and the check and the test after the transfer read only the tail.
// The backup on disk is at every moment the old file or the new, verified one.
//
// A run's frame is a RunFrame: it holds the FolderLock of the backup folder from before it
// looks into the folder until its results are in the settings, so that a run of another
// process (the agent, the sync command) or of another service on the same folder waits for it
// on its own work queue, then reads what this one recorded. Destroying the service ends such a
// wait at once and drops the run under way.
class SyncService final : public BackupRunner {
public:
    using Completion = std::function<void(SyncOutcome)>;

    // The label of the work queue the owner makes for it (thread name, log lines).
    static constexpr const char* kWorkQueueLabel = "Halvora.sync";

    // lockDirectory: where the folder locks live; every process sharing a backup folder must
    // use the same one.
    SyncService(Settings& settings, HTTPClient& client, Queue& mainQueue, std::unique_ptr<Queue> workQueue,
                SystemLog& log, const Clock& clock,
                std::filesystem::path lockDirectory = FolderLock::defaultDirectory());
    ~SyncService() override;

    // Starts a run. While one is in progress this returns at once and the completion is
    // never called. Otherwise the completion gets the outcome once, on the main queue, after
    // the settings hold the run's results and isRunning() is false again.
    void sync(Completion completion) override;
    bool isRunning() const override;

    // Observes the download's progress, on the session's callback queue (the sync command
    // draws its progress bar with it). Set before starting runs.
    void setProgressHandler(ProgressHandler handler);

    // Called on the work queue when a run has to wait for another run on the same folder,
    // before it waits (the sync command says so on a terminal). Set before starting runs.
    void setLockWaitHandler(std::function<void()> handler) { frame_.setLockWaitHandler(std::move(handler)); }

    // Where the test results of downloaded backups are recorded, and what the rotation asks to
    // keep the newest readable download. Without it (tests of other matters) a run still tests
    // every download and reports the verdict in its outcome. Set before starting runs.
    void setVerdicts(BackupVerdicts& verdicts);
    // Where each run's success or failure is counted (--status reads it). Set before starting runs.
    void setRunHistory(RunHistory& runs) { runs_ = &runs; }

private:
    struct Run;

    using Frame = RunFrame<Run, SyncOutcome>;

    std::optional<Error> readRecord(Run& run);
    void fetchManifest(std::shared_ptr<Run> run);
    void checkLocalCopy(std::shared_ptr<Run> run);
    void downloadBackup(std::shared_ptr<Run> run);
    void downloadFailed(std::shared_ptr<Run> run, const HttpReply& reply);
    void installBackup(std::shared_ptr<Run> run);
    static void finish(std::shared_ptr<Run> run, SyncOutcome outcome);
    std::error_code applyOutcome(const Run& run, const SyncOutcome& outcome);
    bool isListed(const std::filesystem::path& location);
    void takeBackOwnBackups(const Run& run);
    void recordRun(const Run& run, const SyncOutcome& outcome, bool recorded);
    void logDownload(const SyncOutcome& outcome);
    void recordBackup(const Manifest& manifest);
    void recordVerdict(const SyncOutcome& outcome);
    void rememberDownload(const std::filesystem::path& location);

    Settings& settings_;
    HTTPClient& client_;
    [[maybe_unused]] Queue& mainQueue_; // the queue asserts only, gone from builds without them
    Queue* const workQueue_;            // the frame's
    SystemLog& log_;
    const Clock& clock_;
    ProgressHandler progressHandler_;
    BackupVerdicts* verdicts_ = nullptr;
    RunHistory* runs_ = nullptr;
    // Destroyed before the rest, it ends the work queue while all its steps use is still there.
    Frame frame_;
    // Last, so ended first: every session completion and work-queue step of a run is bound to
    // it, and does nothing once the service is going (a transfer may end on the session's
    // thread after that).
    Liveness liveness_;
};

} // namespace vendaro
