#include "base/Liveness.h"

#include <atomic>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace vendaro {
namespace {

// A bound callback runs with its arguments while the owner lives, and not at all once the owner
// has ended or is gone, however long copies of the callback are kept.
TEST(LivenessTest, BoundCallbackRunsOnlyWhileTheOwnerLives) {
    std::string seen;
    auto owner = std::make_unique<Liveness>();
    std::function<void(std::string)> callback = owner->bind([&](const std::string& text) { seen += text; });
    const auto copy = callback;

    callback("a");
    EXPECT_EQ(seen, "a");

    owner.reset();
    callback("b");
    copy("c");
    EXPECT_EQ(seen, "a");
}

TEST(LivenessTest, EndStopsCallbacksBeforeTheOwnerIsDestroyed) {
    Liveness owner;
    int runs = 0;
    auto callback = owner.bind([&] { ++runs; });
    owner.end();
    callback();
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(owner.isAlive());
}

// The race a service's end has with a transfer completion on the session's thread: end() must
// not return while the completion is inside the owner, else the owner's members go under it.
TEST(LivenessTest, EndWaitsForACallbackRunningOnAnotherThread) {
    auto owner = std::make_unique<Liveness>();
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> ended{false};
    bool endedWhileInside = true;
    auto callback = owner->bind([&] {
        entered.set_value();
        release.get_future().wait();
        endedWhileInside = ended.load();
    });

    std::thread session([&] { callback(); });
    entered.get_future().wait();
    std::thread destroyer([&] {
        owner->end();
        ended = true;
    });
    // Give end() every chance to return early; it must not.
    std::this_thread::yield();
    release.set_value();
    destroyer.join();
    session.join();

    EXPECT_FALSE(endedWhileInside);
    EXPECT_TRUE(ended);
}

// A completion on the owner's own queue may end the owner (the last window closes): that
// neither deadlocks nor runs the callback again.
TEST(LivenessTest, CallbackMayEndItsOwnOwner) {
    auto owner = std::make_unique<Liveness>();
    int runs = 0;
    std::function<void()> callback = owner->bind([&] {
        ++runs;
        owner.reset();
    });
    callback();
    callback();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(owner, nullptr);
}

} // namespace
} // namespace vendaro
