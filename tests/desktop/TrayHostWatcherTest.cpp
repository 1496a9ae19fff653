#include "desktop/TrayHostWatcher.h"
#include "DBusTestBus.h"
#include "desktop/XEmbedTray.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace vendaro::test {
namespace {

// An X server of the test's own (Xvfb picks a free display number and prints it).
class PrivateXServer {
public:
    PrivateXServer() {
        process_.setProgram(QStringLiteral("Xvfb"));
        process_.setArguments({"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x200x24"});
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start(QIODevice::ReadOnly);
        if (!process_.waitForStarted(5000))
            return;
        while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
        }
        const QString number = QString::fromUtf8(process_.readLine()).trimmed();
        if (!number.isEmpty())
            display_ = ":" + number.toStdString();
    }
    ~PrivateXServer() {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(5000);
    }
    const std::string& display() const { return display_; }

private:
    QProcess process_;
    std::string display_;
};

struct XConnection {
    explicit XConnection(const std::string& display) : connection(xcb_connect(display.c_str(), nullptr)) {}
    ~XConnection() { xcb_disconnect(connection); }
    bool ok() const { return xcb_connection_has_error(connection) == 0; }
    xcb_connection_t* connection;
};

// What a tray does to be found: own _NET_SYSTEM_TRAY_S0 with a window of its own.
std::unique_ptr<XConnection> becomeTray(const std::string& display) {
    auto tray = std::make_unique<XConnection>(display);
    xcb_connection_t* c = tray->connection;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const std::string name = "_NET_SYSTEM_TRAY_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    xcb_set_selection_owner(c, window, atom->atom, XCB_CURRENT_TIME);
    // The server takes requests from different clients in no set order: a probe on another
    // connection may be answered before the flushed SetSelectionOwner is done. Asking for the
    // owner on this connection waits until it is (one client's requests run in order).
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    EXPECT_TRUE(owner && owner->owner == window) << "the tray did not get the selection";
    std::free(owner);
    std::free(atom);
    return tray;
}

// "At once" means long before the patience ends, which is what the watcher would wait without
// the tray; the margin is for a loaded machine, the look at the tray comes every 250 ms.
constexpr std::chrono::milliseconds kLongPatience = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kWellBeforeThePatience = kLongPatience / 2;

class TrayHostWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ok());
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        probe = std::make_unique<XConnection>(x.display());
        ASSERT_TRUE(probe->ok());
    }

    // A watcher on the test's bus, which has no StatusNotifierWatcher.
    std::unique_ptr<TrayHostWatcher> makeWatcher(std::chrono::milliseconds patience) {
        auto watcher = std::make_unique<TrayHostWatcher>(bus.connection(), patience,
                                                         [this] { return xembedTrayHasOwner(probe->connection, 0); });
        QObject::connect(watcher.get(), &TrayHostWatcher::ready, [this](bool host) {
            result = host;
            readyAfter = clock.elapsed();
        });
        return watcher;
    }

    DBusTestBus bus;
    PrivateXServer x;
    std::unique_ptr<XConnection> probe;
    std::optional<bool> result;
    qint64 readyAfter = -1;
    QElapsedTimer clock;
};

TEST_F(TrayHostWatcherTest, TraySelectionHasAnOwnerOnlyWhileATrayHoldsIt) {
    EXPECT_FALSE(xembedTrayHasOwner(probe->connection, 0)) << "never a tray on this server";
    auto tray = becomeTray(x.display());
    EXPECT_TRUE(xembedTrayHasOwner(probe->connection, 0));
    EXPECT_FALSE(xembedTrayHasOwner(probe->connection, 1)) << "another screen's tray";
    tray.reset(); // the owner's connection ends: the selection goes with it
    EXPECT_TRUE(waitUntil([&] { return !xembedTrayHasOwner(probe->connection, 0); }));
    EXPECT_FALSE(xembedTrayHasOwner(nullptr, 0));
}

// tint2 and other XEmbed-only panels: no watcher ever comes, so the icon goes to their tray at
// once instead of after the whole patience.
TEST_F(TrayHostWatcherTest, XEmbedTrayWithoutWatcherIsTakenAtOnce) {
    const auto tray = becomeTray(x.display());
    auto watcher = makeWatcher(kLongPatience);
    clock.start();
    watcher->start();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, kWellBeforeThePatience));
    EXPECT_EQ(result, false);
    EXPECT_LT(readyAfter, kWellBeforeThePatience.count());
}

// A panel that comes after the agent: neither is there at first, the tray is taken once it is.
TEST_F(TrayHostWatcherTest, TrayThatAppearsLaterIsTakenWhenItIsThere) {
    auto watcher = makeWatcher(kLongPatience);
    clock.start();
    watcher->start();
    EXPECT_FALSE(waitUntil([&] { return result.has_value(); }, std::chrono::milliseconds(1000)));
    const qint64 trayAt = clock.elapsed();
    const auto tray = becomeTray(x.display());
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, kWellBeforeThePatience));
    EXPECT_EQ(result, false);
    EXPECT_LT(readyAfter - trayAt, kWellBeforeThePatience.count());
}

// Neither host nor tray: the patience ends the wait as before.
TEST_F(TrayHostWatcherTest, NeitherHostNorTrayEndsWithThePatience) {
    auto watcher = makeWatcher(std::chrono::milliseconds(1500));
    clock.start();
    watcher->start();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(result, false);
    EXPECT_GE(readyAfter, 1400);
}

} // namespace
} // namespace vendaro::test
