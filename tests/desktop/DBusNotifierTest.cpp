#include "desktop/DBusNotifier.h"
#include "DBusTestBus.h"
#include "support/RecordingLog.h"

#include <gtest/gtest.h>

namespace vendaro::test {
namespace {

using nlohmann::json;
using Path = std::optional<std::filesystem::path>;

const QString kService = "org.freedesktop.Notifications";
const QString kRole = "notifications";

struct Balloon {
    QString title;
    QString body;
    Path file;
};

class DBusNotifierTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.ok()); }

    std::unique_ptr<DBusNotifier> makeNotifier() {
        auto notifier = std::make_unique<DBusNotifier>(
            bus.connection(), log, [this](const QString& title, const QString& body, const Path& file) {
                balloons.push_back({title, body, file});
            });
        notifier->setOnActivate([this](Path file) { activations.push_back(std::move(file)); });
        return notifier;
    }

    QProcess* startServer(const QStringList& extra = {}) { return bus.startStandIn(kRole, kService, extra); }

    std::vector<json> waitForNotifications(std::size_t count) {
        EXPECT_TRUE(waitUntil([&] { return bus.records(kRole).size() >= count; }))
            << "the server got " << bus.records(kRole).size() << " of " << count << " notifications";
        // QtDBus may deliver a later signal before the reply that carries the id: let the
        // notifier take the ids first, as it always has long before a user can click.
        bus.barrier(kService);
        return bus.records(kRole);
    }

    // The server reports a click on the action key of notification id.
    void invoke(unsigned id, const QString& key) { bus.control(kService, "InvokeAction", {id, key}); }

    DBusTestBus bus;
    RecordingLog log;
    std::vector<Balloon> balloons;
    std::vector<Path> activations;
};

TEST_F(DBusNotifierTest, NotifyCarriesIdentityTextAndWhatTheServerSupports) {
    struct Case {
        const char* capabilities;
        bool withFile;
        const char* expectedBody;
        std::vector<std::string> expectedActions;
        bool expectSound;
    };
    const std::string body = "Bericht <Mai> & \"Juni\".pdf";
    const std::vector<Case> cases = {
        {"actions,body,body-markup,sound",
         true,
         "Bericht &lt;Mai&gt; &amp; &quot;Juni&quot;.pdf",
         {"default", "Im Ordner zeigen"},
         true},
        // No file: nothing to show, so no action a server could draw as a useless button.
        {"actions,body,body-markup,sound", false, "Bericht &lt;Mai&gt; &amp; &quot;Juni&quot;.pdf", {}, true},
        // A server without actions draws no buttons; without markup the text goes as it is.
        {"body", true, "Bericht <Mai> & \"Juni\".pdf", {"default", "Im Ordner zeigen"}, false},
        {"", false, "Bericht <Mai> & \"Juni\".pdf", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.capabilities) + (c.withFile ? " with file" : " without file"));
        DBusTestBus caseBus;
        ASSERT_TRUE(caseBus.ok());
        caseBus.startStandIn(kRole, kService, {"--capabilities", c.capabilities});
        DBusNotifier notifier(caseBus.connection(), log, [](const QString&, const QString&, const Path&) {});
        notifier.setUp();
        // Posted before the capabilities are known: it waits for them.
        notifier.post("Neue Berichte für März", body,
                      c.withFile ? Path(caseBus.folder() / "Bericht.pdf") : std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return caseBus.records(kRole).size() == 1; }));
        const json notification = caseBus.records(kRole).front();

        EXPECT_EQ(notification["app_name"], "Vendaro Backup");
        EXPECT_EQ(notification["replaces_id"], 0);
        EXPECT_EQ(notification["app_icon"], "de.vendaro.Backup");
        EXPECT_EQ(notification["summary"], "Neue Berichte für März");
        EXPECT_EQ(notification["body"], c.expectedBody);
        EXPECT_EQ(notification["actions"], json(c.expectedActions));
        EXPECT_EQ(notification["hints"]["desktop-entry"], "de.vendaro.Backup");
        if (c.expectSound)
            EXPECT_EQ(notification["hints"]["sound-name"], "message-new-instant");
        else
            EXPECT_FALSE(notification["hints"].contains("sound-name"));
        EXPECT_EQ(notification["expire_timeout"], -1);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DBusNotifierTest, ClickHandsOnTheFileOfThatNotification) {
    startServer({"--first-id", "7"});
    auto notifier = makeNotifier();
    notifier->setUp();
    const auto report = bus.folder() / "Berichte 2026" / "März.pdf";
    writeFile(report, "pdf");
    notifier->post("Neue Berichte", "März.pdf", report);
    notifier->post("Sicherung fehlgeschlagen", "Keine Verbindung", std::nullopt);
    const auto notifications = waitForNotifications(2);
    ASSERT_EQ(notifications[0]["id"], 7);
    ASSERT_EQ(notifications[1]["id"], 8);

    invoke(7, "default");
    invoke(7, "default");
    invoke(8, "default");
    // Neither ours nor an action of ours: ignored.
    invoke(99, "default");
    invoke(7, "snooze");
    invoke(8, "default");
    ASSERT_TRUE(waitUntil([&] { return activations.size() >= 4; }));
    bus.barrier(kService);
    EXPECT_EQ(activations, (std::vector<Path>{report, report, std::nullopt, std::nullopt}));
    EXPECT_TRUE(balloons.empty());
}

// Plasma closes a popup after a few seconds as expired and keeps it with its action in the
// history, from where the action can come much later; a dismissed or withdrawn notification
// is gone for good.
TEST_F(DBusNotifierTest, ExpiredNotificationKeepsItsActionAndClosedOneIsForgotten) {
    startServer();
    auto notifier = makeNotifier();
    notifier->setUp();
    const unsigned count = DBusNotifier::kKeptExpired + 6;
    for (unsigned i = 1; i <= count; ++i)
        notifier->post("Neue Sicherung", "", bus.folder() / (std::to_string(i) + ".zip"));
    waitForNotifications(count);
    // 1: expired, 2: dismissed, 3: closed by a call, 4: undefined.
    bus.control(kService, "Close", {1u, 2u});
    bus.control(kService, "Close", {2u, 3u});
    bus.control(kService, "Close", {3u, 4u});
    bus.control(kService, "Close", {4u, 1u});
    // Expired, then dismissed from the history.
    bus.control(kService, "Close", {5u, 1u});
    bus.control(kService, "Close", {5u, 2u});
    for (unsigned id = 1; id <= 5; ++id)
        invoke(id, "default");
    // Then the oldest expired ones give way once more than kept have expired.
    for (unsigned id = 6; id <= count; ++id)
        bus.control(kService, "Close", {id, 1u});
    for (unsigned id : {3u, 6u, 7u, count})
        invoke(id, "default");
    // A later notification whose click arrives after the ones above tells when to look.
    notifier->post("Neue Sicherung", "", bus.folder() / "neu.zip");
    waitForNotifications(count + 1);
    invoke(count + 1, "default");
    ASSERT_TRUE(waitUntil([&] { return !activations.empty() && activations.back() == bus.folder() / "neu.zip"; }));
    bus.barrier(kService);
    // Of 3, 4, 6 ... count, the last kKeptExpired to expire are kept: 3, 4 and 6 have gone.
    EXPECT_EQ(activations,
              (std::vector<Path>{bus.folder() / "3.zip", bus.folder() / "4.zip", bus.folder() / "7.zip",
                                 bus.folder() / (std::to_string(count) + ".zip"), bus.folder() / "neu.zip"}));
}

// A notification service that starts after the agent (lxqt-notificationd, GNOME's shell) is
// used from the moment it is on the bus; the balloon only stands in for what found no server.
TEST_F(DBusNotifierTest, ServerStartedAfterTheAgentTakesTheNextNotifications) {
    auto notifier = makeNotifier();
    notifier->setUp();
    notifier->post("Erste", "eins", bus.folder() / "eins.pdf");
    ASSERT_TRUE(waitUntil([&] { return balloons.size() == 1; }));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Halvora: notification authorization failed: "));
    EXPECT_NE(log.lines()[0].find("org.freedesktop.Notifications"), std::string::npos) << log.lines()[0];

    // Still none: the question is asked again for this one, and it falls back too.
    notifier->post("Zweite", "zwei", std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return balloons.size() == 2; }));
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(log.lines()[1].starts_with("Halvora: notification failed: ")) << log.lines()[1];

    // The server turns up: the next ones go to it, with their action, and a click reveals.
    startServer({"--first-id", "4"});
    const auto report = bus.folder() / "Berichte" / "drei.pdf";
    writeFile(report, "pdf");
    notifier->post("Dritte", "drei", report);
    notifier->post("Vierte", "vier", std::nullopt);
    const auto notifications = waitForNotifications(2);
    EXPECT_EQ(notifications[0]["summary"], "Dritte");
    EXPECT_EQ(notifications[0]["actions"], (json::array({"default", "Im Ordner zeigen"})));
    EXPECT_EQ(notifications[1]["summary"], "Vierte");
    invoke(4, "default");
    ASSERT_TRUE(waitUntil([&] { return !activations.empty(); }));
    EXPECT_EQ(activations, (std::vector<Path>{report}));
    EXPECT_EQ(balloons.size(), 2u);
    EXPECT_EQ(log.lines().size(), 2u);
}

// Without a bus there is never a server: every notification is a balloon. The balloon does not
// say which one was clicked: the latest one counts.
TEST_F(DBusNotifierTest, BalloonClickHandsOnTheLatestBalloonsFile) {
    DBusNotifier notifier(QDBusConnection(QStringLiteral("never-connected")), log,
                          [this](const QString& title, const QString& body, const Path& file) {
                              balloons.push_back({title, body, file});
                          });
    notifier.setOnActivate([this](Path file) { activations.push_back(std::move(file)); });
    notifier.setUp();
    notifier.post("Erste", "eins", std::nullopt);
    notifier.legacyMessageClicked();
    notifier.post("Zweite", "zwei", bus.folder() / "zwei.pdf");
    notifier.legacyMessageClicked();
    ASSERT_EQ(balloons.size(), 2u);
    EXPECT_EQ(balloons[1].title, "Zweite");
    EXPECT_EQ(balloons[1].body, "zwei");
    EXPECT_EQ(activations, (std::vector<Path>{std::nullopt, bus.folder() / "zwei.pdf"}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Halvora: notification authorization failed: "));
}

TEST_F(DBusNotifierTest, RefusedNotificationIsLoggedAndShownAsBalloon) {
    startServer({"--fail", "org.freedesktop.DBus.Error.LimitsExceeded", "--fail-message", "zu viele Meldungen"});
    auto notifier = makeNotifier();
    notifier->setUp();
    notifier->post("Sicherung veraltet", "Seit 3 Tagen", bus.folder() / "a.zip");
    ASSERT_TRUE(waitUntil([&] { return balloons.size() == 1; }));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Halvora: notification failed: zu viele Meldungen"}));
    EXPECT_EQ(balloons[0].title, "Sicherung veraltet");
    EXPECT_EQ(balloons[0].file, bus.folder() / "a.zip");
}

TEST_F(DBusNotifierTest, RestartedServerIsAskedAgainAndItsIdsStartOver) {
    QProcess* first = startServer({"--capabilities", "body"});
    auto notifier = makeNotifier();
    notifier->setUp();
    notifier->post("Eins", "<b>", bus.folder() / "eins.pdf");
    ASSERT_EQ(waitForNotifications(1)[0]["body"], "<b>");

    // Server gone: this one is lost to the server, logged, and shown as a balloon.
    bus.stopStandIn(first, kService);
    notifier->post("Zwei", "", bus.folder() / "zwei.pdf");
    ASSERT_TRUE(waitUntil([&] { return balloons.size() == 1; }));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Halvora: notification failed: ")) << log.lines()[0];
    EXPECT_EQ(balloons[0].title, "Zwei");

    // A new server hands out id 1 again and reads markup: its capabilities are asked anew.
    std::filesystem::remove(bus.recordFile(kRole));
    startServer({"--capabilities", "actions,body,body-markup"});
    invoke(1, "default"); // the old server's notification 1 is gone with it
    notifier->post("Drei", "<b>", bus.folder() / "drei.pdf");
    const auto notifications = waitForNotifications(1);
    EXPECT_EQ(notifications[0]["id"], 1);
    EXPECT_EQ(notifications[0]["body"], "&lt;b&gt;");
    invoke(1, "default");
    ASSERT_TRUE(waitUntil([&] { return !activations.empty(); }));
    bus.barrier(kService);
    EXPECT_EQ(activations, (std::vector<Path>{bus.folder() / "drei.pdf"}));
    EXPECT_EQ(balloons.size(), 1u);
}

} // namespace
} // namespace vendaro::test
