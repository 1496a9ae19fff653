#pragma once

#include <atomic>

namespace vendaro {

// A switch that one thread turns on and another, waiting, looks at: the owner of a work queue
// ends a wait on that queue before it joins the queue's thread. Once on, it stays on. Any thread.
class Cancellation {
public:
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

private:
    std::atomic<bool> cancelled_{false};
};

} // namespace vendaro
