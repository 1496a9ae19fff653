#include "desktop/QtMainQueue.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace vendaro {

QtMainQueue::QtMainQueue() = default;
QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Task task) {
    QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection);
}

void QtMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
    if (delay <= std::chrono::milliseconds::zero())
        return post(std::move(task));
    // A timer belongs to the thread that starts it: start it on the main thread.
    post([this, delay, task = std::move(task)]() mutable {
        // The hourly tick and the delayed starts need no precision finer than a second, and
        // a coarse timer lets the system bundle the agent's wake-ups with others.
        const auto type = delay >= std::chrono::minutes(1) ? Qt::VeryCoarseTimer : Qt::CoarseTimer;
        QTimer::singleShot(delay, type, &context_, std::move(task));
    });
}

bool QtMainQueue::isCurrent() const {
    return QThread::currentThread() == context_.thread();
}

} // namespace vendaro
