#include "app/SyncScheduler.h"

namespace vendaro {

SyncScheduler::SyncScheduler(Queue& mainQueue) : SyncScheduler(mainQueue, Timing{}) {}

SyncScheduler::SyncScheduler(Queue& mainQueue, Timing timing) : mainQueue_(mainQueue), timing_(timing) {}

SyncScheduler::~SyncScheduler() = default;

void SyncScheduler::setSyncEntry(SyncEntry entry) {
    VENDARO_ASSERT_ON(mainQueue_);
    syncEntry_ = std::move(entry);
}

void SyncScheduler::request(SyncTrigger trigger) {
    VENDARO_ASSERT_ON(mainQueue_);
    if (syncEntry_)
        syncEntry_(trigger);
}

void SyncScheduler::scheduleAfterLaunch() {
    VENDARO_ASSERT_ON(mainQueue_);
    if (!timerStarted_) {
        timerStarted_ = true;
        scheduleTick();
    }
    mainQueue_.postAfter(timing_.launchDelay, liveness_.bind([this] { request(SyncTrigger::launch); }));
}

void SyncScheduler::didWake() {
    // The wake notice may come on any thread; the delayed start itself runs on the main queue.
    mainQueue_.postAfter(timing_.wakeDelay, liveness_.bind([this] { request(SyncTrigger::wake); }));
}

void SyncScheduler::setNetworkFailureCheck(std::function<bool()> check) {
    VENDARO_ASSERT_ON(mainQueue_);
    networkFailed_ = std::move(check);
}

void SyncScheduler::connectivityChanged(bool full) {
    VENDARO_ASSERT_ON(mainQueue_);
    // Only a return counts: the first report says how things are, not that they changed.
    const bool returned = full && fullConnectivity_ == false;
    fullConnectivity_ = full;
    if (!returned || networkRunPending_ || !networkFailed_ || !networkFailed_())
        return;
    // A line that flaps brings one run, not one per return.
    networkRunPending_ = true;
    mainQueue_.postAfter(timing_.wakeDelay, liveness_.bind([this] {
        networkRunPending_ = false;
        // Another run (the timer's, the user's) may have succeeded meanwhile.
        if (networkFailed_ && networkFailed_())
            request(SyncTrigger::network);
    }));
}

void SyncScheduler::scheduleTick() {
    VENDARO_ASSERT_ON(mainQueue_);
    mainQueue_.postAfter(timing_.interval, liveness_.bind([this] {
        // The next tick follows the timer's own rhythm, whatever this one starts.
        scheduleTick();
        request(SyncTrigger::timer);
    }));
}

} // namespace vendaro
