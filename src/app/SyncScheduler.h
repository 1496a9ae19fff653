#pragma once

#include "app/SyncTrigger.h"
#include "base/Liveness.h"
#include "base/Queue.h"

#include <chrono>
#include <functional>
#include <optional>

namespace vendaro {

// Turns the outside events (launching finished, woke from sleep, network back, timer tick) into requests
// for a backup run, handed to the sync entry with their trigger. Lives on the main queue.
//
// A request is never queued or retried here: whether it starts a run is up to the sync
// entry at the moment the request falls due.
class SyncScheduler {
public:
    struct Timing {
        std::chrono::milliseconds launchDelay = std::chrono::seconds(15);
        std::chrono::milliseconds wakeDelay = std::chrono::seconds(30);
        std::chrono::milliseconds interval = std::chrono::seconds(3600);
    };
    using SyncEntry = std::function<void(SyncTrigger)>;

    explicit SyncScheduler(Queue& mainQueue);
    SyncScheduler(Queue& mainQueue, Timing timing);
    ~SyncScheduler();

    // Absent until the status menu exists; requests that fall due before are dropped.
    void setSyncEntry(SyncEntry entry);

    // Once, when launching has finished: starts the hourly timer (first tick one interval
    // from now) and requests a run after the launch delay.
    void scheduleAfterLaunch();
    // Every wake notification requests its own run after the wake delay. Any thread.
    void didWake();

    // Whether the last run failed for a network reason (unreachable, timeout, connection lost,
    // offline); asked on the main queue. Absent: the network's return starts nothing.
    void setNetworkFailureCheck(std::function<bool()> check);
    // The system's connectivity, each time it is known anew (full or less). When it turns full
    // after having been less, and the last run failed for a network reason, one run is requested
    // after the wake delay, if that is still so then; returns meanwhile add none.
    void connectivityChanged(bool full);

private:
    void scheduleTick();
    void request(SyncTrigger trigger);

    Queue& mainQueue_;
    Timing timing_;
    SyncEntry syncEntry_;
    bool timerStarted_ = false;
    std::function<bool()> networkFailed_;
    std::optional<bool> fullConnectivity_; // none until the first report
    bool networkRunPending_ = false;
    // Last, so ended first: the delayed requests on the queue are bound to it and do nothing
    // once the scheduler is gone.
    Liveness liveness_;
};

} // namespace vendaro
