#include "desktop/IdentityStoreWatcher.h"
#include "support/TempDir.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <filesystem>

namespace vendaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same application as the icon tests of this executable make, whichever runs first.
void ensureApplication() {
    if (QCoreApplication::instance() != nullptr)
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "desktop_tests";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
}

// Runs the event loop until `done` or the deadline; the deadline only keeps a hang from
// blocking the suite.
template <class Done> void runEventsUntil(Done done, std::chrono::milliseconds deadline = 20s) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < deadline.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void runEventsFor(std::chrono::milliseconds span) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < span.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The import of the command writes into a store that may not exist when the agent starts (a
// fresh home); one call follows once the writes have settled, however many there were.
TEST(IdentityStoreWatcherTest, ImportIntoAStoreMadeAfterTheStartIsSeenOnce) {
    ensureApplication();
    test::TempDir home;
    const fs::path dataHome = home / ".local/share";
    const fs::path store = dataHome / "de.vendaro.Backup/identities";
    fs::create_directories(dataHome);
    int calls = 0;
    IdentityStoreWatcher watcher(store, dataHome, 200ms, [&] { ++calls; });

    fs::create_directories(store);
    // Each folder on the way is watched once it is there; the file comes a moment later.
    runEventsFor(100ms);
    test::writeFile(store / "kasse.pem", "x");
    test::writeFile(store / "kasse.pem.tmp", "y");
    fs::remove(store / "kasse.pem.tmp");
    runEventsUntil([&] { return calls > 0; });
    EXPECT_EQ(calls, 1);
    runEventsFor(400ms);
    EXPECT_EQ(calls, 1) << "one import, one call";

    // Later imports into the store that is there now are seen as well.
    test::writeFile(store / "buero.pem", "z");
    runEventsUntil([&] { return calls > 1; });
    EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace vendaro
