#pragma once

#include "base/Queue.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>

namespace vendaro::test {

// A queue for logic tests: nothing runs until the test says so, and time moves only when
// the test advances the fake clock. Single-threaded.
class ManualQueue final : public Queue {
public:
    using Duration = std::chrono::milliseconds;

    void post(Task task) override { postAfter(Duration::zero(), std::move(task)); }
    void postAfter(Duration delay, Task task) override;
    bool isCurrent() const override { return running_; }

    // Runs task at once as a task of this queue, for code that must be called on its queue
    // (VENDARO_ASSERT_ON); nothing else runs.
    void runAsTask(const Task& task);
    // Runs every task due at the current time, including those they post for now.
    void runUntilIdle();
    // Moves time forward, running each task at its own deadline, in deadline order.
    void advance(Duration duration);

    Duration now() const { return now_; }
    std::size_t pendingCount() const { return tasks_.size(); }

private:
    bool runNextDueBy(Duration limit);

    Duration now_{0};
    std::uint64_t sequence_ = 0;
    std::map<std::pair<Duration, std::uint64_t>, Task> tasks_;
    bool running_ = false;
};

} // namespace vendaro::test
