#pragma once

#include "base/RunLoop.h"

#include <string>
#include <thread>

namespace vendaro {

// A queue with a thread of its own, named after its label (the work queues
// "Halvora.sync" and "Halvora.reports", and each session's callback thread).
// Destruction runs the tasks posted so far, then joins the thread; delayed tasks
// that are not yet due are dropped.
class SerialQueue final : public Queue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Task task) override { loop_.post(std::move(task)); }
    void postAfter(std::chrono::milliseconds delay, Task task) override { loop_.postAfter(delay, std::move(task)); }
    bool isCurrent() const override { return loop_.isCurrent(); }

    const std::string& label() const { return loop_.label(); }

private:
    RunLoop loop_;
    std::thread thread_;
};

} // namespace vendaro
