#pragma once

#include <chrono>
#include <functional>

namespace vendaro {

using Task = std::function<void()>;

// A sequence: tasks run one at a time, in the order they become due. State that only
// one queue touches needs no lock; other code posts to that queue instead.
class Queue {
public:
    virtual ~Queue() = default;

    virtual void post(Task task) = 0;
    virtual void postAfter(std::chrono::milliseconds delay, Task task) = 0;

    // True while the caller runs as a task of this queue.
    virtual bool isCurrent() const = 0;
};

} // namespace vendaro

// Debug-build check that state confined to a queue is touched only there.
#ifndef NDEBUG
#include <cassert>
#define VENDARO_ASSERT_ON(queue) assert((queue).isCurrent())
#else
#define VENDARO_ASSERT_ON(queue) ((void)0)
#endif
