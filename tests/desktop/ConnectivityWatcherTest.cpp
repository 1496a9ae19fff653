#include "desktop/ConnectivityWatcher.h"
#include "DBusTestBus.h"
#include "app/SyncScheduler.h"
#include "desktop/QtMainQueue.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vendaro::test {
namespace {

using namespace std::chrono_literals;

const QString kService = "org.freedesktop.NetworkManager";

// NetworkManager's connectivity, through the watcher, into the scheduler's rule: after a run
// that failed for want of the network, its return brings one run a delay later; after a run
// that succeeded, nothing. The delay is short here; the rule's own test covers the 30 s.
TEST(ConnectivityWatcherTest, NetworkReturnAfterANetworkFailureBringsOneRun) {
    DBusTestBus bus;
    ASSERT_TRUE(bus.ok());
    bus.startStandIn("networkmanager", kService, {"--connectivity", "4"});
    QtMainQueue mainQueue;
    SyncScheduler scheduler(mainQueue, {.wakeDelay = 300ms});
    std::vector<SyncTrigger> runs;
    bool lastRunFailedForNetwork = true;
    scheduler.setSyncEntry([&](SyncTrigger trigger) { runs.push_back(trigger); });
    scheduler.setNetworkFailureCheck([&] { return lastRunFailedForNetwork; });
    std::vector<bool> reports;
    ConnectivityWatcher watcher(bus.connection(), [&](bool full) {
        reports.push_back(full);
        scheduler.connectivityChanged(full);
    });
    ASSERT_TRUE(watcher.start());
    ASSERT_TRUE(waitUntil([&] { return !reports.empty(); })) << "the current value is asked for";
    EXPECT_EQ(reports, std::vector<bool>{true});

    // Anyone on the bus can send the same signal; only NetworkManager's counts.
    auto forged = QDBusMessage::createSignal("/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties",
                                             "PropertiesChanged");
    forged << kService << QVariantMap{{"Connectivity", QVariant::fromValue(1u)}} << QStringList{};
    ASSERT_TRUE(bus.connection().send(forged));

    // Lost (limited, then none), back, lost and back again at once: one run.
    for (unsigned value : {3u, 1u, 4u, 1u, 4u})
        bus.control(kService, "SetConnectivity", {QVariant::fromValue(value)});
    bus.barrier(kService);
    EXPECT_EQ(reports, (std::vector<bool>{true, false, false, true, false, true}));
    EXPECT_TRUE(runs.empty()) << "not before the delay";
    ASSERT_TRUE(waitUntil([&] { return !runs.empty(); }));
    EXPECT_EQ(runs, std::vector<SyncTrigger>{SyncTrigger::network});
    waitUntil([] { return false; }, 700ms);
    EXPECT_EQ(runs.size(), 1u) << "one run, not a burst";

    // The run succeeded: the next return brings nothing.
    lastRunFailedForNetwork = false;
    for (unsigned value : {1u, 4u})
        bus.control(kService, "SetConnectivity", {QVariant::fromValue(value)});
    bus.barrier(kService);
    waitUntil([] { return false; }, 700ms);
    EXPECT_EQ(runs.size(), 1u);
}

TEST(ConnectivityWatcherTest, WithoutNetworkManagerNothingIsReported) {
    DBusTestBus bus;
    ASSERT_TRUE(bus.ok());
    int reports = 0;
    ConnectivityWatcher watcher(bus.connection(), [&](bool) { ++reports; });
    EXPECT_TRUE(watcher.start());
    waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(reports, 0);
}

} // namespace
} // namespace vendaro::test
