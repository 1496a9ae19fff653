#include "app/SyncScheduler.h"

#include <optional>

namespace vendaro {

struct SyncScheduler::State {
    SyncEntry syncEntry;
    bool timerStarted = false;
    std::function<bool()> networkFailed;
    std::optional<bool> fullConnectivity; // none until the first report
    bool networkRunPending = false;
};

SyncScheduler::SyncScheduler(Queue& mainQueue) : SyncScheduler(mainQueue, Timing{}) {}

SyncScheduler::SyncScheduler(Queue& mainQueue, Timing timing)
    : mainQueue_(mainQueue), timing_(timing), state_(std::make_shared<State>()) {}

SyncScheduler::~SyncScheduler() = default;

void SyncScheduler::setSyncEntry(SyncEntry entry) {
    VENDARO_ASSERT_ON(mainQueue_);
    state_->syncEntry = std::move(entry);
}

void SyncScheduler::scheduleAfterLaunch() {
    VENDARO_ASSERT_ON(mainQueue_);
    if (!state_->timerStarted) {
        state_->timerStarted = true;
        scheduleTick();
    }
    std::weak_ptr<State> weak = state_;
    mainQueue_.postAfter(timing_.launchDelay, [weak] {
        if (auto state = weak.lock(); state && state->syncEntry)
            state->syncEntry(SyncTrigger::launch);
    });
}

void SyncScheduler::didWake() {
    std::weak_ptr<State> weak = state_;
    const auto delay = timing_.wakeDelay;
    // The wake notice may come on any thread; the delayed start itself runs on the main queue.
    mainQueue_.postAfter(delay, [weak] {
        if (auto state = weak.lock(); state && state->syncEntry)
            state->syncEntry(SyncTrigger::wake);
    });
}

void SyncScheduler::setNetworkFailureCheck(std::function<bool()> check) {
    VENDARO_ASSERT_ON(mainQueue_);
    state_->networkFailed = std::move(check);
}

void SyncScheduler::connectivityChanged(bool full) {
    VENDARO_ASSERT_ON(mainQueue_);
    // Only a return counts: the first report says how things are, not that they changed.
    const bool returned = full && state_->fullConnectivity == false;
    state_->fullConnectivity = full;
    if (!returned || state_->networkRunPending || !state_->networkFailed || !state_->networkFailed())
        return;
    // A line that flaps brings one run, not one per return.
    state_->networkRunPending = true;
    std::weak_ptr<State> weak = state_;
    mainQueue_.postAfter(timing_.wakeDelay, [weak] {
        auto state = weak.lock();
        if (!state)
            return;
        state->networkRunPending = false;
        // Another run (the timer's, the user's) may have succeeded meanwhile.
        if (state->syncEntry && state->networkFailed && state->networkFailed())
            state->syncEntry(SyncTrigger::network);
    });
}

void SyncScheduler::scheduleTick() {
    VENDARO_ASSERT_ON(mainQueue_);
    std::weak_ptr<State> weak = state_;
    mainQueue_.postAfter(timing_.interval, [this, weak] {
        auto state = weak.lock();
        if (!state)
            return;
        // The next tick follows the timer's own rhythm, whatever this one starts.
        scheduleTick();
        if (state->syncEntry)
            state->syncEntry(SyncTrigger::timer);
    });
}

} // namespace vendaro
