#pragma once

#include "base/Queue.h"

#include <QObject>

namespace vendaro {

// The main queue of the agent: tasks run on the Qt event loop of the GUI thread, one at a
// time. post and postAfter are safe from any thread.
class QtMainQueue final : public Queue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrent() const override;

private:
    // Owns the queued calls and timers: deleting it drops what has not run yet.
    QObject context_;
};

} // namespace vendaro
