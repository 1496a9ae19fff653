/*
 * Runs posted tasks on the thread that calls run(). post and postAfter add tasks under one mutex
 * and wake that thread, which moves due delayed tasks behind the ready ones and runs each task
 * with the mutex released.
 */
#include "base/RunLoop.h"

namespace vendaro {

namespace {
// run() saves and restores the previous value, so isCurrent stays right when one loop runs inside
// another's task.
thread_local const RunLoop* currentLoop = nullptr;
}

RunLoop::RunLoop(std::string label) : label_(std::move(label)) {}

RunLoop::~RunLoop() = default;

void RunLoop::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(task));
    }
    wakeup_.notify_one();
}

void RunLoop::postAfter(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(std::make_pair(Clock::now() + delay, sequence_++), std::move(task));
    }
    wakeup_.notify_one();
}

bool RunLoop::isCurrent() const {
    return currentLoop == this;
}

void RunLoop::run() {
    const RunLoop* outer = currentLoop;
    currentLoop = this;
    std::unique_lock lock(mutex_);
    runner_ = std::this_thread::get_id();
    while (!quitRequested_) {
        // Move every delayed task that is due behind the ready ones.
        const auto now = Clock::now();
        while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
            ready_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        if (ready_.empty()) {
            // With nothing due, the loop sleeps until a post or quit notifies it, or until the
            // earliest deadline, and then checks both again.
            if (delayed_.empty())
                wakeup_.wait(lock);
            else
                wakeup_.wait_until(lock, delayed_.begin()->first.first);
            continue;
        }
        Task task = std::move(ready_.front());
        ready_.pop_front();
        // The task runs without the mutex, so it can post or call quit on this loop without
        // deadlocking.
        lock.unlock();
        task();
        task = nullptr; // captured state is released off the lock, before the next task
        lock.lock();
    }
    // The flag is cleared so that a later run() does not return at once.
    quitRequested_ = false;
    runner_ = {};
    currentLoop = outer;
}

void RunLoop::quit() {
    {
        std::lock_guard lock(mutex_);
        quitRequested_ = true;
    }
    wakeup_.notify_all();
}

} // namespace vendaro
