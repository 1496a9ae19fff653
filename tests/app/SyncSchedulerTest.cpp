/*
 * Tests SyncScheduler on a manual queue whose clock moves only when a test advances it, with a
 * fake sync entry that records each run it starts. The fake drops any request while its running
 * flag is set, and each test clears that flag by hand to end a run. The entry and the network
 * failure check are installed inside a queue task; the tests then drive launch, timer, wake,
 * manual and network triggers by advancing the queue. They check when each delayed start falls,
 * that a request during a run is lost rather than kept, and that nothing reaches the entry once
 * the scheduler is destroyed.
 */
#include "app/SyncScheduler.h"
#include "support/ManualQueue.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace vendaro {
namespace {

using namespace std::chrono_literals;
using test::ManualQueue;

// Stands in for the sync entry: starts a run unless one is in progress, as startSync does.
struct FakeSyncEntry {
    explicit FakeSyncEntry(ManualQueue& q) : queue(q) {}
    ManualQueue& queue;
    // One pair per run actually started: the queue's time at the start and the trigger that asked
    // for it. A dropped request leaves no entry.
    std::vector<std::pair<std::chrono::milliseconds, SyncTrigger>> started;
    // Set by each started run and cleared only by the test, which stands for the run's end.
    bool running = false;

    void operator()(SyncTrigger trigger) {
        // The request is not remembered, so a run that ends later does not start it.
        if (running)
            return; // dropped, not queued
        running = true;
        started.emplace_back(queue.now(), trigger);
    }
};

// Members are built in declaration order, so the queue exists before the entry and the scheduler
// that both take it by reference.
class SyncSchedulerTest : public ::testing::Test {
protected:
    ManualQueue queue;
    FakeSyncEntry entry{queue};
    SyncScheduler scheduler{queue};

    void SetUp() override {
        // The installed lambda forwards to the fixture's entry, so every request the scheduler
        // makes lands in entry.started.
        queue.runAsTask([this] { scheduler.setSyncEntry([this](SyncTrigger trigger) { entry(trigger); }); });
    }
};

// Everything is timed from the scheduleAfterLaunch call at 0 ms: the launch start falls at 15000
// ms, and the first tick falls at 3600 s, not at 3600 s after the launch run.
TEST_F(SyncSchedulerTest, LaunchRunsAfterFifteenSecondsAndFirstTickAfterOneInterval) {
    queue.runAsTask([&] { scheduler.scheduleAfterLaunch(); });
    // 14999 ms: one millisecond short of the launch start.
    queue.advance(14999ms);
    EXPECT_TRUE(entry.started.empty());
    queue.advance(1ms);
    ASSERT_EQ(entry.started.size(), 1u);
    EXPECT_EQ(entry.started[0].second, SyncTrigger::launch);
    entry.running = false;

    // Brings the clock to 3599.999 s, one millisecond before the first tick.
    queue.advance(3600s - 15s - 1ms);
    EXPECT_EQ(entry.started.size(), 1u) << "no tick at launch or before one interval";
    queue.advance(1ms);
    ASSERT_EQ(entry.started.size(), 2u);
    EXPECT_EQ(entry.started[1], std::make_pair(std::chrono::milliseconds(3600s), SyncTrigger::timer));
    entry.running = false;

    // The clock reaches 7200 s, exactly two intervals after scheduling.
    queue.advance(3600s);
    ASSERT_EQ(entry.started.size(), 3u);
    EXPECT_EQ(entry.started[2].first, 7200s) << "ticks keep the timer's rhythm";
}

// The launch run starts at 15 s and is never ended, so the 3600 s tick meets a running entry.
TEST_F(SyncSchedulerTest, TickDuringARunIsDroppedNotQueued) {
    queue.runAsTask([&] { scheduler.scheduleAfterLaunch(); });
    queue.advance(15s); // launch run starts and stays in progress
    // The clock is at 3615 s, past the first tick.
    queue.advance(3600s);
    EXPECT_EQ(entry.started.size(), 1u);
    entry.running = false; // the run ends; the dropped tick does not come back
    // 3615 s plus 3584 s is 7199 s.
    queue.advance(3584s);  // just before the second tick at 7200 s
    EXPECT_EQ(entry.started.size(), 1u);
    queue.advance(1s);
    ASSERT_EQ(entry.started.size(), 2u);
    EXPECT_EQ(entry.started[1], std::make_pair(std::chrono::milliseconds(7200s), SyncTrigger::timer));
}

// Wakes at 0 s and 10 s each get a start 30 s later, at 30 s and 40 s; the second start runs only
// if the first run has ended by then.
TEST_F(SyncSchedulerTest, EachWakeGetsItsOwnDelayedStart) {
    struct Case {
        const char* name;
        bool firstRunEndsBeforeSecondStart;
        std::size_t expectedRuns;
    };
    for (const auto& [name, firstRunEnds, expectedRuns] :
         {Case{"first run still in progress", false, 1}, Case{"first run ended", true, 2}}) {
        ManualQueue wakeQueue;
        FakeSyncEntry wakeEntry{wakeQueue};
        SyncScheduler wakeScheduler(wakeQueue);
        wakeQueue.runAsTask([&] { wakeScheduler.setSyncEntry([&](SyncTrigger trigger) { wakeEntry(trigger); }); });

        // didWake is called outside a queue task here, unlike the other scheduler calls in these
        // tests.
        wakeScheduler.didWake();
        wakeQueue.advance(10s);
        wakeScheduler.didWake();
        wakeQueue.advance(20s); // 30 s after the first wake
        ASSERT_EQ(wakeEntry.started.size(), 1u) << name;
        EXPECT_EQ(wakeEntry.started[0], std::make_pair(std::chrono::milliseconds(30s), SyncTrigger::wake)) << name;
        // Without this the 40 s start meets a running entry and is dropped, which leaves one run.
        if (firstRunEnds)
            wakeEntry.running = false;
        wakeQueue.advance(10s); // 40 s: the second wake's start
        EXPECT_EQ(wakeEntry.started.size(), expectedRuns) << name;
    }
}

// A manual run at 5 s is still in progress at 15 s, so the launch start is dropped; a second
// scheduler repeats this with the manual run ended first, and the launch start then runs.
TEST_F(SyncSchedulerTest, ManualRunInTheFirstSecondsAndTheLaunchStart) {
    queue.runAsTask([&] { scheduler.scheduleAfterLaunch(); });
    queue.advance(5s);
    // Calls the fake entry directly, not through the scheduler, which only sets running and
    // records the run.
    entry(SyncTrigger::manual); // the user starts a run at once
    queue.advance(10s);
    EXPECT_EQ(entry.started.size(), 1u) << "launch start dropped while the manual run is in progress";

    ManualQueue secondQueue;
    FakeSyncEntry secondEntry{secondQueue};
    SyncScheduler second(secondQueue);
    secondQueue.runAsTask([&] { second.setSyncEntry([&](SyncTrigger trigger) { secondEntry(trigger); }); });
    // This scheduler is separate from the fixture's, so its launch start is counted against
    // secondEntry alone.
    secondQueue.runAsTask([&] { second.scheduleAfterLaunch(); });
    secondQueue.advance(5s);
    secondEntry(SyncTrigger::manual);
    secondEntry.running = false; // the manual run has ended by then
    secondQueue.advance(10s);
    ASSERT_EQ(secondEntry.started.size(), 2u);
    EXPECT_EQ(secondEntry.started[1].second, SyncTrigger::launch);
}

// The launch start at 15 s finds no entry and is dropped; the wake asked for at 15 s would start
// at 45 s, but the scheduler is destroyed before then.
TEST(SyncSchedulerLifetimeTest, RequestsWithoutEntryOrAfterDestructionDoNothing) {
    ManualQueue queue;
    int calls = 0;
    {
        SyncScheduler scheduler(queue);
        queue.runAsTask([&] { scheduler.scheduleAfterLaunch(); });
        // No entry is set yet, so this request goes nowhere and nothing records it.
        queue.advance(15s); // no sync entry yet: dropped
        queue.runAsTask([&] { scheduler.setSyncEntry([&](SyncTrigger) { ++calls; }); });
        // Leaves a delayed wake start pending on the queue while the scheduler goes out of scope.
        scheduler.didWake();
    }
    // 4000 s passes the pending wake start and several interval ticks; calls staying at zero shows
    // none of them reached the entry.
    queue.advance(4000s); // the scheduler is gone; its pending blocks must not touch it
    EXPECT_EQ(calls, 0);
}

// The network's return starts one run 30 s later, only after a run that failed for want of it.
TEST_F(SyncSchedulerTest, NetworkReturnAfterANetworkFailureStartsOneRun) {
    // One connectivity report: at is its time, and full says whether the network was reported as
    // full.
    struct Step {
        std::chrono::milliseconds at; // from the first report
        bool full;
    };
    struct Case {
        const char* name;
        bool lastRunFailedForNetwork;
        std::vector<Step> reports;
        std::optional<std::chrono::milliseconds> failureClearedAt; // another run succeeded
        bool runInProgress;
        std::vector<std::chrono::milliseconds> expectedRuns;
    };
    // Worked cases: a return at 65 s after a loss starts a run at 95 s; returns at 1, 3 and 21 s
    // record only the start at 31 s; full reports with no loss start nothing; a failure cleared at
    // 20 s stops the start due at 40 s.
    const Case cases[] = {
        {"lost and back", true, {{0s, true}, {5s, false}, {65s, true}}, {}, false, {95s}},
        {"less than full at the start, then full", true, {{0s, false}, {10s, true}}, {}, false, {40s}},
        {"the last run succeeded", false, {{0s, true}, {5s, false}, {65s, true}}, {}, false, {}},
        {"full from the start: nothing returned", true, {{0s, true}, {10s, true}}, {}, false, {}},
        {"a flapping line: one run",
         true,
         {{0s, false}, {1s, true}, {2s, false}, {3s, true}, {20s, false}, {21s, true}},
         {},
         false,
         {31s}},
        {"a run succeeded meanwhile", true, {{0s, false}, {10s, true}}, 20s, false, {}},
        {"a run in progress", true, {{0s, false}, {10s, true}}, {}, true, {}},
    };
    // Each case gets its own queue, fake entry and scheduler, so no start carries over between
    // cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualQueue q;
        FakeSyncEntry e{q};
        e.running = c.runInProgress;
        bool failed = c.lastRunFailedForNetwork;
        SyncScheduler s{q};
        q.runAsTask([&] {
            s.setSyncEntry([&](SyncTrigger trigger) { e(trigger); });
            s.setNetworkFailureCheck([&] { return failed; });
        });
        std::chrono::milliseconds now{0};
        std::vector<Step> steps = c.reports;
        // The clearing of the failure becomes one more step, sorted in among the reports by its
        // time.
        if (c.failureClearedAt)
            steps.push_back({*c.failureClearedAt, true});
        std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
        bool clearedDone = false;
        for (const Step& step : steps) {
            q.advance(step.at - now);
            now = step.at;
            // At the clearing time the failure flag is turned off instead of sending a report;
            // clearedDone lets this happen only once.
            if (c.failureClearedAt && step.at == *c.failureClearedAt && !clearedDone) {
                failed = false;
                clearedDone = true;
                continue;
            }
            q.runAsTask([&] { s.connectivityChanged(step.full); });
        }
        // 600 s lets any pending delayed start fall due before the runs are collected.
        q.advance(600s);
        std::vector<std::chrono::milliseconds> runs;
        for (const auto& [at, trigger] : e.started) {
            // Network returns are the only trigger in these cases, so every recorded run must
            // carry it.
            EXPECT_EQ(trigger, SyncTrigger::network);
            runs.push_back(at);
        }
        EXPECT_EQ(runs, c.expectedRuns);
    }
}

} // namespace
} // namespace vendaro
