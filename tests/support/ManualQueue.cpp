/*
 * Holds tasks in a map keyed by deadline and post sequence, so the earliest deadline runs first
 * and equal deadlines run in post order. Each step takes one due task, moves the clock to its
 * deadline and marks the queue as running while it runs.
 */
#include "support/ManualQueue.h"

#include <utility>

namespace vendaro::test {

void ManualQueue::postAfter(Duration delay, Task task) {
    // The sequence number breaks ties between equal deadlines and keeps keys unique.
    tasks_.emplace(std::make_pair(now_ + delay, sequence_++), std::move(task));
}

bool ManualQueue::runNextDueBy(Duration limit) {
    if (tasks_.empty() || tasks_.begin()->first.first > limit)
        return false;
    // The task is taken out before it runs, so tasks it posts change the map safely.
    auto node = tasks_.extract(tasks_.begin());
    now_ = std::max(now_, node.key().first);
    running_ = true;
    node.mapped()();
    running_ = false;
    return true;
}

void ManualQueue::runAsTask(const Task& task) {
    // Restoring the previous flag keeps isCurrent true when called from inside a running task.
    const bool wasRunning = std::exchange(running_, true);
    task();
    running_ = wasRunning;
}

void ManualQueue::runUntilIdle() {
    while (runNextDueBy(now_)) {
    }
}

void ManualQueue::advance(Duration duration) {
    const Duration target = now_ + duration;
    // Each task sets the clock to its own deadline first, so tasks it posts count from there and
    // run too if they fall before target.
    while (runNextDueBy(target)) {
    }
    now_ = target;
}

} // namespace vendaro::test
