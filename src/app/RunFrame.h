#pragma once

#include "base/Cancellation.h"
#include "base/FolderLock.h"
#include "base/Queue.h"
#include "errors/Error.h"
#include "errors/SystemError.h"
#include "net/HTTPClient.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

namespace vendaro {

// The frame of a service's run, the same for backups and reports; the service's own steps run
// inside it. One run at a time. A run
//   1. waits on the work queue for the FolderLock of its folder, a wait that ends at once when
//      the frame is destroyed (the other holder may be a command run of many minutes);
//   2. reads what it needs from the settings on the main queue, under the lock: after a wait,
//      what the other run recorded;
//   3. checks on the work queue that there is a client identity, else fails;
//   4. goes on with the service's steps, which end in finish() on any queue;
//   5. on the main queue: records its results, releases the lock (a waiting run then reads these
//      results), is no longer running, and hands the outcome to the completion.
//
// Run is the service's context of one run and derives from RunFrame::Context. Outcome has
// static failed(Error) and setRecordFailure(Error).
//
// start(), isRunning() and the completion belong to the main queue. Destroy the frame on the
// main queue, before whatever its steps use: it ends a lock wait, runs the work queue's
// remaining tasks and joins its thread; a run that is still under way then ends without its
// record and without its completion.
template <class Run, class Outcome> class RunFrame {
public:
    using Completion = std::function<void(Outcome)>;

    struct Steps {
        // Main queue, with the lock held. An error ends the run before anything is asked for
        // (settings that could not be read, a folder whose name cannot be recorded).
        std::function<std::optional<Error>(Run&)> readRecord;
        // Work queue, once there is a client identity: the service's steps, ending in finish().
        std::function<void(std::shared_ptr<Run>)> proceed;
        // Main queue: the run's results into the settings; an error when they could not be stored.
        std::function<std::error_code(const Run&, const Outcome&)> record;
    };

private:
    // What a run needs of the frame at its end, when the session's thread may end it: held by
    // the run, so that finish() touches nothing of the service.
    struct Shared {
        Shared(Queue& queue, std::function<std::error_code(const Run&, const Outcome&)> step)
            : mainQueue(queue), record(std::move(step)) {}
        Queue& mainQueue;
        const std::function<std::error_code(const Run&, const Outcome&)> record;
        Cancellation cancellation;
        bool isRunning = false; // main queue
    };

public:
    // The frame's part of a run's context.
    struct Context {
        std::filesystem::path folder;
        Completion completion;
        FolderLock lock;
        std::shared_ptr<Shared> frame;
    };

    RunFrame(Queue& mainQueue, std::unique_ptr<Queue> workQueue, HTTPClient& client,
             std::filesystem::path lockDirectory, FolderLock::Kind kind, Steps steps)
        : workQueue_(std::move(workQueue)), client_(client), lockDirectory_(std::move(lockDirectory)), kind_(kind),
          steps_(std::move(steps)), shared_(std::make_shared<Shared>(mainQueue, steps_.record)) {}

    ~RunFrame() {
        shared_->cancellation.cancel();
        workQueue_.reset();
    }

    RunFrame(const RunFrame&) = delete;
    RunFrame& operator=(const RunFrame&) = delete;

    Queue& workQueue() { return *workQueue_; }

    bool isRunning() const {
        VENDARO_ASSERT_ON(shared_->mainQueue);
        return shared_->isRunning;
    }

    // Called on the work queue when the run has to wait for another run on the same folder,
    // before it waits. Set before starting runs.
    void setLockWaitHandler(std::function<void()> handler) { lockWaitHandler_ = std::move(handler); }

    // Starts the run for run->folder. While one is in progress this returns false at once and
    // the completion is never called.
    bool start(std::shared_ptr<Run> run, Completion completion) {
        VENDARO_ASSERT_ON(shared_->mainQueue);
        if (shared_->isRunning)
            return false;
        shared_->isRunning = true;
        run->completion = std::move(completion);
        run->frame = shared_;
        workQueue_->post([this, run] { lockFolder(run); });
        return true;
    }

    // Ends the run with its outcome, from any queue.
    static void finish(std::shared_ptr<Run> run, Outcome outcome) {
        const std::shared_ptr<Shared> frame = run->frame;
        frame->mainQueue.post([frame, run, outcome = std::move(outcome)]() mutable {
            if (frame->cancellation.isCancelled())
                return; // the service is gone
            // The outcome says when its results could not be stored: the menu and the next run
            // will not know of them.
            if (const std::error_code error = frame->record(*run, outcome))
                outcome.setRecordFailure(SystemError::fromErrorCode(error));
            run->lock.release(); // only now: a run waiting for the folder reads these results
            frame->isRunning = false;
            auto completion = std::move(run->completion);
            completion(std::move(outcome));
        });
    }

private:
    void lockFolder(std::shared_ptr<Run> run) {
        VENDARO_ASSERT_ON(*workQueue_);
        // Only this work queue waits.
        auto lock = FolderLock::acquire(lockDirectory_, run->folder, kind_, shared_->cancellation, lockWaitHandler_);
        if (!lock)
            return; // the frame is being destroyed
        run->lock = std::move(*lock);
        shared_->mainQueue.post([this, run, frame = shared_] {
            if (frame->cancellation.isCancelled())
                return;
            if (auto error = steps_.readRecord(*run))
                return finish(std::move(run), Outcome::failed(std::move(*error)));
            workQueue_->post([this, run] { checkIdentity(run); });
        });
    }

    void checkIdentity(std::shared_ptr<Run> run) {
        VENDARO_ASSERT_ON(*workQueue_);
        if (shared_->cancellation.isCancelled())
            return;
        // Only whether there is one matters: the session looks it up again for the handshake.
        if (auto identity = client_.clientIdentity(); !identity)
            return finish(std::move(run), Outcome::failed(identity.error()));
        steps_.proceed(std::move(run));
    }

    std::unique_ptr<Queue> workQueue_;
    HTTPClient& client_;
    const std::filesystem::path lockDirectory_;
    const FolderLock::Kind kind_;
    const Steps steps_;
    std::function<void()> lockWaitHandler_;
    const std::shared_ptr<Shared> shared_;
};

} // namespace vendaro
