#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vendaro {

// The life of an object as the callbacks it hands out see it: a queue task, a transfer's
// completion or a timer that captures the object is bound with bind() and then does nothing
// once the object has ended. The check is made where the callback runs, at the moment it runs.
//
// The owner holds a Liveness and calls end() first thing in its destructor, before any member
// that its callbacks use is gone. end() waits for a bound callback that is running on another
// thread at that moment to return, and no bound callback starts after it: so a callback may run
// on any queue while its owner is destroyed on another. Bound callbacks must therefore never
// wait for the thread that destroys their owner. A bound callback that ends its own owner (on
// its own thread) is not waited for. Any thread.
class Liveness {
public:
    Liveness() : state_(std::make_shared<State>()) {}
    ~Liveness() { end(); }

    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    // From now on bound callbacks do nothing; returns once none runs on another thread.
    void end() {
        std::unique_lock lock(state_->mutex);
        state_->alive = false;
        const auto self = std::this_thread::get_id();
        state_->idle.wait(lock, [&] {
            for (const std::thread::id thread : state_->running)
                if (thread != self)
                    return false;
            return true;
        });
    }

    bool isAlive() const {
        std::lock_guard lock(state_->mutex);
        return state_->alive;
    }

    // callback, run only while the owner lives. Its arguments are passed on; what it returns is
    // dropped.
    template <class Callback> auto bind(Callback callback) const {
        return bind(std::move(callback), [](auto&&...) {});
    }
    // The same, with otherwise run in its place (with the same arguments) once the owner has ended.
    template <class Callback, class Otherwise> auto bind(Callback callback, Otherwise otherwise) const {
        return [state = state_, callback = std::move(callback),
                otherwise = std::move(otherwise)](auto&&... arguments) mutable {
            const Entry entry(state);
            if (entry.entered)
                callback(std::forward<decltype(arguments)>(arguments)...);
            else
                otherwise(std::forward<decltype(arguments)>(arguments)...);
        };
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        bool alive = true;
        std::vector<std::thread::id> running; // one entry per bound callback under way
    };

    // A bound callback under way: counted from the check until it returns.
    struct Entry {
        explicit Entry(std::shared_ptr<State> held) : state(std::move(held)) {
            std::lock_guard lock(state->mutex);
            entered = state->alive;
            if (entered)
                state->running.push_back(std::this_thread::get_id());
        }
        ~Entry() {
            if (!entered)
                return;
            std::lock_guard lock(state->mutex);
            const auto self = std::find(state->running.begin(), state->running.end(), std::this_thread::get_id());
            state->running.erase(self);
            state->idle.notify_all();
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        const std::shared_ptr<State> state; // the callback may be destroyed while it runs
        bool entered = false;
    };

    std::shared_ptr<State> state_;
};

} // namespace vendaro
