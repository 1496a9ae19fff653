#include "desktop/WakeWatcher.h"
#include "DBusTestBus.h"
#include "support/RecordingLog.h"

#include <QDBusMessage>
#include <gtest/gtest.h>

namespace vendaro::test {
namespace {

const QString kService = "org.freedesktop.login1";

TEST(WakeWatcherTest, OnlyResumeFromLogindCounts) {
    DBusTestBus bus;
    ASSERT_TRUE(bus.ok());
    bus.startStandIn("login1", kService);
    RecordingLog log;
    int wakes = 0;
    WakeWatcher watcher(bus.connection(), log, [&] { ++wakes; });
    ASSERT_TRUE(watcher.start());

    // Anyone on the bus can send the same signal; only the owner of the name is logind.
    auto forged =
        QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    // false means resuming, so this signal would count as a wake if the sender went unchecked.
    forged << false;
    ASSERT_TRUE(bus.connection().send(forged));

    // Two sleep-and-resume cycles give two wakes. The barrier before the exact count gives the
    // forged signal time to arrive if it were counted.
    for (bool goingToSleep : {true, false, true, false})
        bus.control(kService, "PrepareForSleep", {goingToSleep});
    ASSERT_TRUE(waitUntil([&] { return wakes >= 2; }));
    bus.barrier(kService);
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(log.lines().empty());
}

TEST(WakeWatcherTest, WithoutASystemBusTheAgentRunsOnAfterOneLogLine) {
    const auto bus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/vendaro-tests/bus"),
                                                   QStringLiteral("vendaro-test-no-system-bus"));
    ASSERT_FALSE(bus.isConnected());
    RecordingLog log;
    int wakes = 0;
    WakeWatcher watcher(bus, log, [&] { ++wakes; });
    // With no connection, start returns false and logs once.
    EXPECT_FALSE(watcher.start());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Halvora: wake notifications unavailable: ")) << log.lines()[0];
    QDBusConnection::disconnectFromBus(QStringLiteral("vendaro-test-no-system-bus"));
}

} // namespace
} // namespace vendaro::test
