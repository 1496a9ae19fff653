#pragma once

#include "base/Cancellation.h"
#include "base/FolderLock.h"
#include "base/Liveness.h"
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
// main queue, before whatever its steps use: it ends a lock wait and joins the work queue's
// thread; its tasks and completions are bound to its life (Liveness), so what is still queued
// does nothing and a run under way ends without its record and without its completion.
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
    // the run, so that finish() touches nothing of the service. conclude is bound to the frame's
    // life: once the frame is gone it does nothing.
    struct Shared {
        Queue& mainQueue;
        std::function<void(std::shared_ptr<Run>, Outcome)> conclude;
    };

public:
    // The frame's part of a run's context.
    struct Context {
        std::filesystem::path folder;
        Completion completion;
        FolderLock lock;
        std::shared_ptr<const Shared> frame;
    };

    RunFrame(Queue& mainQueue, std::unique_ptr<Queue> workQueue, HTTPClient& client,
             std::filesystem::path lockDirectory, FolderLock::Kind kind, Steps steps)
        : mainQueue_(mainQueue), workQueue_(std::move(workQueue)), client_(client),
          lockDirectory_(std::move(lockDirectory)), kind_(kind), steps_(std::move(steps)),
          shared_(std::make_shared<const Shared>(
              Shared{mainQueue, liveness_.bind([this](std::shared_ptr<Run> run, Outcome outcome) {
                         conclude(std::move(run), std::move(outcome));
                     })})) {}

    ~RunFrame() {
        cancellation_.cancel(); // first: a lock wait on the work queue ends at once
        liveness_.end();
        workQueue_.reset(); // what is left there does nothing now
    }

    RunFrame(const RunFrame&) = delete;
    RunFrame& operator=(const RunFrame&) = delete;

    Queue& workQueue() { return *workQueue_; }

    bool isRunning() const {
        VENDARO_ASSERT_ON(mainQueue_);
        return isRunning_;
    }

    // Called on the work queue when the run has to wait for another run on the same folder,
    // before it waits. Set before starting runs.
    void setLockWaitHandler(std::function<void()> handler) { lockWaitHandler_ = std::move(handler); }

    // Starts the run for run->folder. While one is in progress this returns false at once and
    // the completion is never called.
    bool start(std::shared_ptr<Run> run, Completion completion) {
        VENDARO_ASSERT_ON(mainQueue_);
        if (isRunning_)
            return false;
        isRunning_ = true;
        run->completion = std::move(completion);
        run->frame = shared_;
        workQueue_->post(liveness_.bind([this, run] { lockFolder(run); }));
        return true;
    }

    // Ends the run with its outcome, from any queue.
    static void finish(std::shared_ptr<Run> run, Outcome outcome) {
        const std::shared_ptr<const Shared> frame = run->frame;
        frame->mainQueue.post([frame, run = std::move(run), outcome = std::move(outcome)]() mutable {
            frame->conclude(std::move(run), std::move(outcome));
        });
    }

private:
    void conclude(std::shared_ptr<Run> run, Outcome outcome) {
        VENDARO_ASSERT_ON(mainQueue_);
        // The outcome says when its results could not be stored: the menu and the next run
        // will not know of them.
        if (const std::error_code error = steps_.record(*run, outcome))
            outcome.setRecordFailure(SystemError::fromErrorCode(error));
        run->lock.release(); // only now: a run waiting for the folder reads these results
        isRunning_ = false;
        auto completion = std::move(run->completion);
        completion(std::move(outcome));
    }

    void lockFolder(std::shared_ptr<Run> run) {
        VENDARO_ASSERT_ON(*workQueue_);
        // Only this work queue waits.
        auto lock = FolderLock::acquire(lockDirectory_, run->folder, kind_, cancellation_, lockWaitHandler_);
        if (!lock)
            return; // the frame is being destroyed
        run->lock = std::move(*lock);
        mainQueue_.post(liveness_.bind([this, run] {
            if (auto error = steps_.readRecord(*run))
                return finish(std::move(run), Outcome::failed(std::move(*error)));
            workQueue_->post(liveness_.bind([this, run] { checkIdentity(run); }));
        }));
    }

    void checkIdentity(std::shared_ptr<Run> run) {
        VENDARO_ASSERT_ON(*workQueue_);
        // Only whether there is one matters: the session looks it up again for the handshake.
        if (auto identity = client_.clientIdentity(); !identity)
            return finish(std::move(run), Outcome::failed(identity.error()));
        steps_.proceed(std::move(run));
    }

    Queue& mainQueue_;
    std::unique_ptr<Queue> workQueue_;
    HTTPClient& client_;
    const std::filesystem::path lockDirectory_;
    const FolderLock::Kind kind_;
    const Steps steps_;
    std::function<void()> lockWaitHandler_;
    bool isRunning_ = false; // main queue
    Cancellation cancellation_;
    // Every task and completion of the frame is bound to it; ended in the destructor.
    Liveness liveness_;
    const std::shared_ptr<const Shared> shared_;
};

} // namespace vendaro
