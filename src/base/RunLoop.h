#pragma once

#include "base/Queue.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vendaro {

// A queue whose tasks run on the thread that calls run(): the main queue of the sync
// command and of tests, and the body of every SerialQueue.
class RunLoop final : public Queue {
public:
    explicit RunLoop(std::string label);
    ~RunLoop() override;

    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrent() const override;

    // Runs tasks until quit(); tasks still pending then stay queued for a later run().
    void run();
    // Thread-safe; the task running at the moment completes first.
    void quit();

    const std::string& label() const { return label_; }

private:
    using Clock = std::chrono::steady_clock;

    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wakeup_;
    std::deque<Task> ready_;
    // Keyed by deadline and then by posting order, so equal deadlines keep FIFO order.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Task> delayed_;
    std::uint64_t sequence_ = 0;
    bool quitRequested_ = false;
    std::thread::id runner_;
};

} // namespace vendaro
