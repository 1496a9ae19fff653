/*
 * Tests RunLoop, which runs posted tasks in posting order and delayed tasks by deadline on the
 * thread that calls run() until quit(). It also tests SerialQueue, which runs tasks in order on
 * its own named thread and, on destruction, runs the tasks already posted and then joins.
 * isCurrent is true only on the thread that is running that loop's or that queue's tasks.
 */
#include "base/RunLoop.h"
#include "base/SerialQueue.h"

#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace vendaro {
namespace {

using namespace std::chrono_literals;

// The three immediate tasks run first in posting order, then the delayed ones by deadline; the 30
// ms task quits, so run() returns after the last entry.
TEST(RunLoopTest, RunsPostedTasksInOrderAndDelayedOnesByDeadline) {
    RunLoop loop("main");
    std::vector<std::string> order;
    // Posted out of deadline order: the deadline decides, not the order of posting.
    loop.postAfter(30ms, [&] {
        order.push_back("delayed 30");
        loop.quit();
    });
    loop.postAfter(10ms, [&] { order.push_back("delayed 10"); });
    loop.postAfter(20ms, [&] { order.push_back("delayed 20"); });
    for (int i = 0; i < 3; ++i)
        loop.post([&, i] { order.push_back("task " + std::to_string(i)); });
    loop.run();
    EXPECT_EQ(order,
              (std::vector<std::string>{"task 0", "task 1", "task 2", "delayed 10", "delayed 20", "delayed 30"}));
}

// The nested post goes to the end of the queue, behind task 2, which was queued earlier.
TEST(RunLoopTest, TasksPostedByATaskRunAfterThoseAlreadyQueued) {
    RunLoop loop("main");
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] {
            order.push_back(3);
            loop.quit();
        });
    });
    loop.post([&] { order.push_back(2); });
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// quit() ends the run after the current task; the second task stays queued and runs on the next
// run().
TEST(RunLoopTest, QuitLeavesPendingTasksForTheNextRun) {
    RunLoop loop("main");
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.quit();
    });
    loop.post([&] {
        order.push_back(2);
        loop.quit();
    });
    loop.run();
    EXPECT_EQ(order, std::vector<int>{1});
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RunLoopTest, IsCurrentOnlyInsideItsOwnTasks) {
    RunLoop loop("main");
    RunLoop other("other");
    std::vector<bool> seen;
    loop.post([&] {
        seen.push_back(loop.isCurrent());
        seen.push_back(other.isCurrent());
        // Another thread asking while this loop runs is not on the loop.
        std::thread([&] { seen.push_back(loop.isCurrent()); }).join();
        loop.quit();
    });
    EXPECT_FALSE(loop.isCurrent());
    loop.run();
    EXPECT_FALSE(loop.isCurrent()) << "not current once run() has returned";
    EXPECT_EQ(seen, (std::vector<bool>{true, false, false}));
}

// The 20 ms sleep makes it likely that the loop is already blocked waiting when the post arrives,
// so the post itself has to wake it.
TEST(RunLoopTest, TaskPostedFromAnotherThreadWakesTheWaitingLoop) {
    RunLoop loop("main");
    std::promise<void> waiting;
    std::vector<std::string> seen;
    loop.post([&] { waiting.set_value(); });
    // The poster starts only once the loop has run out of work, so the loop is asleep.
    std::thread poster([&] {
        waiting.get_future().wait();
        std::this_thread::sleep_for(20ms);
        loop.post([&] {
            seen.push_back(loop.isCurrent() ? "on loop" : "elsewhere");
            loop.quit();
        });
    });
    loop.run();
    poster.join();
    EXPECT_EQ(seen, std::vector<std::string>{"on loop"});
}

TEST(RunLoopTest, QuitFromAnotherThreadStopsAnIdleLoop) {
    RunLoop loop("main");
    std::promise<void> started;
    loop.post([&] { started.set_value(); });
    std::thread stopper([&] {
        started.get_future().wait();
        loop.quit();
    });
    loop.run(); // would never return if quit() did not wake the wait
    stopper.join();
}

// pthread names hold at most 15 characters plus the terminator, and the queue names used here fit.
std::string currentThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(SerialQueueTest, RunsTasksInOrderOnItsOwnNamedThread) {
    std::vector<int> order;
    std::promise<std::vector<std::string>> facts;
    const auto caller = std::this_thread::get_id();
    {
        SerialQueue queue("Halvora.reports");
        EXPECT_FALSE(queue.isCurrent());
        for (int i = 0; i < 100; ++i)
            queue.post([&order, i] { order.push_back(i); });
        queue.post([&] {
            facts.set_value({currentThreadName(), queue.isCurrent() ? "current" : "not current",
                             std::this_thread::get_id() == caller ? "caller's thread" : "own thread"});
        });
        // get() blocks until the last task has run, so the hundred earlier ones have already run
        // by then.
        const auto seen = facts.get_future().get();
        EXPECT_EQ(seen, (std::vector<std::string>{"Halvora.reports", "current", "own thread"}));
    }
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(SerialQueueTest, TwoQueuesEachKnowOnlyTheirOwnThread) {
    SerialQueue sync("Halvora.sync");
    SerialQueue reports("Halvora.reports");
    std::promise<std::pair<bool, bool>> seen;
    sync.post([&] { seen.set_value({sync.isCurrent(), reports.isCurrent()}); });
    EXPECT_EQ(seen.get_future().get(), std::make_pair(true, false));
}

TEST(SerialQueueTest, DestructionRunsEverythingPostedThenJoins) {
    std::vector<int> order;
    bool delayedRan = false;
    {
        SerialQueue queue("Halvora.sync");
        std::promise<void> release;
        auto gate = release.get_future().share();
        // The first task holds the queue, so all the others are still pending at destruction.
        queue.post([gate] { gate.wait(); });
        for (int i = 0; i < 50; ++i)
            queue.post([&order, i] { order.push_back(i); });
        queue.postAfter(1h, [&] { delayedRan = true; });
        release.set_value();
    }
    // After the destructor returned the thread is gone, so reading here is safe.
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_FALSE(delayedRan) << "a delayed task that is not due is dropped, not waited for";
}

TEST(SerialQueueTest, TasksPostedFromManyThreadsAllRun) {
    std::vector<int> seen;
    {
        SerialQueue queue("Halvora.sync");
        std::vector<std::thread> posters;
        for (int t = 0; t < 4; ++t)
            posters.emplace_back([&queue, &seen, t] {
                for (int i = 0; i < 250; ++i)
                    queue.post([&seen, t, i] { seen.push_back(t * 1000 + i); });
            });
        for (auto& poster : posters)
            poster.join();
    }
    // Four posters of 250 tasks make 1000 in all. The order between posters is not fixed, so only
    // each poster's own order is checked.
    ASSERT_EQ(seen.size(), 1000u);
    // Each poster's own tasks keep their order.
    for (int t = 0; t < 4; ++t) {
        int last = -1;
        for (int value : seen)
            if (value / 1000 == t) {
                EXPECT_GT(value % 1000, last);
                last = value % 1000;
            }
    }
}

} // namespace
} // namespace vendaro
