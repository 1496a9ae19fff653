#include "desktop/StatusNotifierItem.h"
#include "DBusTestBus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusVariant>

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace vendaro::test {
namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

// Every item starts with title "row" and is enabled only if it is a command. The rows the tests
// check are then overridden: underscores in the folder titles for label escaping, a disabled
// report, a hidden stale row and a checked login row.
MenuModel sampleModel() {
    MenuModel model;
    for (const auto& entry : menuLayout())
        if (entry.item)
            model[*entry.item] = {.title = "row", .enabled = entry.isCommand};
    model[MenuItemId::backupFolderInfo].title = "Backups: ~/Downloads/vendaro_backup";
    model[MenuItemId::reportFolderInfo].title = "Berichte: ~/R&D__alt";
    model[MenuItemId::sync].title = "Jetzt synchronisieren";
    model[MenuItemId::report] = {.title = "Bericht wird erstellt …", .enabled = false};
    model[MenuItemId::stale] = {.title = "⚠︎ alt", .hidden = true};
    model[MenuItemId::login] = {.title = "Beim Anmelden starten", .enabled = true, .checked = true};
    model.toolTip = "Vendaro Backup";
    return model;
}

// The row id of an item: its layout index + 1 (0 is the root).
int rowOf(MenuItemId id) {
    const auto& layout = menuLayout();
    // Separators carry no item, so they never match but still take an index; the layout test's row
    // 10 is layout index 9.
    for (std::size_t i = 0; i < layout.size(); ++i)
        if (layout[i].item == id)
            return static_cast<int>(i) + 1;
    // An id not in the layout gives -1, which no row has.
    return -1;
}

// Signals of the item's connection, as a panel receives them.
class SignalLog : public QObject {
    Q_OBJECT
public:
    // Each received signal as its member name and the whole message, in arrival order, so front()
    // is the first signal after connecting.
    std::vector<std::pair<QString, QDBusMessage>> seen;
    bool has(const QString& member) const {
        return std::any_of(seen.begin(), seen.end(), [&](const auto& entry) { return entry.first == member; });
    }
public slots:
    // Connected in the signal test to every signal on the item's two object paths.
    void received(const QDBusMessage& message) { seen.emplace_back(message.member(), message); }
};

class StatusNotifierItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ok());
        // A new connection name for each test, because connectToBus hands back an existing
        // connection of the same name, which could belong to an earlier test's bus.
        panel = QDBusConnection::connectToBus(bus.address(), QStringLiteral("panel-%1").arg(++connections));
        ASSERT_TRUE(panel.isConnected());
        // The watcher's process is kept so the registration test can stop it and start another.
        watcher = bus.startStandIn("watcher", kWatcher);
        // The handlers capture this. onAboutToShow reapplies whatever model holds at that moment,
        // so a test edits model first and the next AboutToShow call picks the change up.
        item = std::make_unique<StatusNotifierItem>(
            bus.connection(), menuLayout(),
            DBusMenu::Handlers{.onCommand = [this](MenuItemId id) { commands.push_back(id); },
                               .onAboutToShow =
                                   [this] {
                                       ++aboutToShow;
                                       item->menu().apply(model);
                                   }});
        model = sampleModel();
        // Applied before start, so the exported menu holds the sample rows from its first call on.
        item->menu().apply(model);
        // Two pixels, one opaque colour and one fully transparent, so the IconPixmap check covers
        // both the byte order and the alpha.
        QImage image(2, 1, QImage::Format_ARGB32);
        image.setPixel(0, 0, qRgba(0x11, 0x22, 0x33, 0xff));
        image.setPixel(1, 0, qRgba(0, 0, 0, 0));
        item->setIcon({.name = {}, .themePath = {}, .images = {image}});
        item->setToolTip("Vendaro Backup");
        ASSERT_TRUE(item->start());
    }
    void TearDown() override { QDBusConnection::disconnectFromBus(panel.name()); }

    QStringList registered() {
        auto call = QDBusMessage::createMethodCall(kWatcher, "/StatusNotifierWatcher",
                                                   "org.freedesktop.DBus.Properties", "Get");
        call << kWatcher << QStringLiteral("RegisteredStatusNotifierItems");
        const QDBusReply<QDBusVariant> reply = panel.call(call);
        // An empty list when the call fails, for example while the watcher is being restarted, so
        // waitUntil keeps polling instead of failing.
        return reply.isValid() ? reply.value().variant().toStringList() : QStringList();
    }
    // Registered by path: the watcher lists it under the caller's unique name.
    QString itemEntry() const { return bus.connection().baseService() + "/StatusNotifierItem"; }

    QDBusMessage call(const QString& path, const QString& interface, const QString& method, const QVariantList& args) {
        auto message = QDBusMessage::createMethodCall(item->serviceName(), path, interface, method);
        message.setArguments(args);
        // Not blocking: the item answers from this thread's event loop.
        QDBusPendingCall pending = panel.asyncCall(message, 5000);
        // The 5000 ms timeout bounds a call the item never answers: the pending call then finishes
        // with an error reply, which is returned as it is.
        waitUntil([&] { return pending.isFinished(); });
        return pending.reply();
    }
    QVariantMap itemProperties() {
        const auto reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll", {kItemInterface});
        // GetAll has a single out argument, the a{sv} map; an error reply has no arguments and
        // yields an empty map.
        return qdbus_cast<QVariantMap>(reply.arguments().value(0));
    }
    // The menu's rows below the root as GetLayout sends them: id and properties.
    std::map<int, QVariantMap> layout() {
        // Parent 0, depth -1 for all levels, and an empty name list, which asks for every
        // property.
        const auto reply = call("/MenuBar", kMenuInterface, "GetLayout", {0, -1, QStringList()});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        std::map<int, QVariantMap> rows;
        // Argument 0 is the layout revision; argument 1 is the root as (ia{sv}av).
        const auto root = reply.arguments().value(1).value<QDBusArgument>();
        int id = 0;
        QVariantMap properties;
        root.beginStructure();
        // The root's own id and properties are read only to reach its children and are overwritten
        // by each child's.
        root >> id >> properties;
        root.beginArray();
        while (!root.atEnd()) {
            QDBusVariant child;
            // Each child arrives wrapped in a variant that holds the same (ia{sv}av) structure.
            root >> child;
            const auto row = child.variant().value<QDBusArgument>();
            row.beginStructure();
            row >> id >> properties;
            // Keyed by row id, so a duplicate id keeps only its last properties and lowers the
            // count the layout test compares.
            rows[id] = properties;
            row.beginArray();
            EXPECT_TRUE(row.atEnd()) << "a row of the status menu has no children";
            row.endArray();
            row.endStructure();
        }
        root.endArray();
        root.endStructure();
        return rows;
    }
    void click(MenuItemId id) {
        // Event takes id, event type, a data variant and a timestamp. The timestamp is an unsigned
        // 0 to match the u in the signature, and an item missing from the layout is sent as id -1.
        call("/MenuBar", kMenuInterface, "Event",
             {rowOf(id), QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    }

    // Shared by all tests of the fixture, only to make each panel connection name unique.
    static inline int connections = 0;
    DBusTestBus bus;
    QDBusConnection panel{QString()};
    QProcess* watcher = nullptr;
    std::unique_ptr<StatusNotifierItem> item;
    MenuModel model;
    // Filled by onCommand in the order commands arrive.
    std::vector<MenuItemId> commands;
    int aboutToShow = 0;
};

TEST_F(StatusNotifierItemTest, RegistersWithTheWatcherAndAgainWhenAPanelComesBack) {
    ASSERT_TRUE(waitUntil([&] { return registered().contains(itemEntry()); }));
    bus.stopStandIn(watcher, kWatcher);
    bus.startStandIn("watcher", kWatcher);
    EXPECT_TRUE(waitUntil([&] { return registered().contains(itemEntry()); }));
}

TEST_F(StatusNotifierItemTest, APanelReadsAnItemThatIsAMenuWithItsIconAndToolTip) {
    const QVariantMap properties = itemProperties();
    EXPECT_EQ(properties.value("ItemIsMenu").toBool(), true);
    EXPECT_EQ(qdbus_cast<QDBusObjectPath>(properties.value("Menu")).path(), "/MenuBar");
    EXPECT_EQ(properties.value("Status").toString(), "Active");
    EXPECT_EQ(properties.value("Category").toString(), "ApplicationStatus");

    // a(iiay): ARGB, most significant byte first.
    const auto pixmaps = properties.value("IconPixmap").value<QDBusArgument>();
    int width = 0, height = 0;
    QByteArray bytes;
    pixmaps.beginArray();
    ASSERT_FALSE(pixmaps.atEnd());
    pixmaps.beginStructure();
    pixmaps >> width >> height >> bytes;
    pixmaps.endStructure();
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(2, 1));
    // The opaque pixel 0x11, 0x22, 0x33 with alpha 0xff gives ff 11 22 33, and the transparent one
    // gives four zero bytes.
    EXPECT_EQ(bytes, QByteArray("\xff\x11\x22\x33\x00\x00\x00\x00", 8));

    // (sa(iiay)ss): the text is the title.
    const auto toolTip = properties.value("ToolTip").value<QDBusArgument>();
    QString iconName, title, text;
    toolTip.beginStructure();
    toolTip >> iconName;
    // The tooltip's own pixmap array is read past without looking at it.
    toolTip.beginArray();
    toolTip.endArray();
    toolTip >> title >> text;
    toolTip.endStructure();
    EXPECT_EQ(title, "Vendaro Backup");
}

TEST_F(StatusNotifierItemTest, TheLayoutHoldsEveryRowWithItsLabelWrittenForTheProtocol) {
    const auto rows = layout();
    // Separators are rows too, so the count equals the whole layout and not just the items.
    ASSERT_EQ(rows.size(), menuLayout().size());
    // dbusmenu reads a single underscore as a mnemonic marker, so each literal one is doubled:
    // vendaro_backup becomes vendaro__backup and R&D__alt becomes R&D____alt, while & stays as it
    // is.
    EXPECT_EQ(rows.at(rowOf(MenuItemId::backupFolderInfo)).value("label").toString(),
              "Backups: ~/Downloads/vendaro__backup");
    EXPECT_EQ(rows.at(rowOf(MenuItemId::reportFolderInfo)).value("label").toString(), "Berichte: ~/R&D____alt");
    // Information lines are never enabled; a hidden row is there, invisible.
    EXPECT_FALSE(rows.at(rowOf(MenuItemId::backupFolderInfo)).value("enabled").toBool());
    EXPECT_FALSE(rows.at(rowOf(MenuItemId::stale)).value("visible").toBool());
    EXPECT_EQ(rows.at(rowOf(MenuItemId::login)).value("toggle-type").toString(), "checkmark");
    EXPECT_EQ(rows.at(rowOf(MenuItemId::login)).value("toggle-state").toInt(), 1);
    // A row whose model has no checked value sends no toggle properties at all.
    EXPECT_FALSE(rows.at(rowOf(MenuItemId::sync)).contains("toggle-type"));
    EXPECT_EQ(rows.at(10).value("type").toString(), "separator");
}

TEST_F(StatusNotifierItemTest, AClickRunsOnlyEnabledVisibleCommands) {
    click(MenuItemId::sync);
    click(MenuItemId::report);           // disabled
    click(MenuItemId::backupFolderInfo); // an information line
    click(MenuItemId::stale);            // hidden
    click(MenuItemId::login);
    // Waiting for two shows only that the enabled commands came. The barrier before the exact
    // comparison gives any further command time to arrive and fail the check.
    ASSERT_TRUE(waitUntil([&] { return commands.size() >= 2; }));
    bus.barrier(kWatcher);
    EXPECT_EQ(commands, (std::vector<MenuItemId>{MenuItemId::sync, MenuItemId::login}));
    // The mark follows the model, not the click.
    EXPECT_EQ(layout().at(rowOf(MenuItemId::login)).value("toggle-state").toInt(), 1);
}

TEST_F(StatusNotifierItemTest, AboutToShowRefreshesAndSaysWhetherThatChangedTheMenu) {
    // AboutToShow replies with a single bool. The handler reapplies the model first, so the answer
    // says whether that apply changed the menu.
    auto ask = [&] { return call("/MenuBar", kMenuInterface, "AboutToShow", {0}).arguments().value(0).toBool(); };
    // The model is still the one SetUp applied, so nothing changes.
    EXPECT_FALSE(ask());
    model[MenuItemId::lastCheck].title = "Synchronisiere …";
    EXPECT_TRUE(ask());
    // One handler call per AboutToShow.
    EXPECT_EQ(aboutToShow, 2);
}

TEST_F(StatusNotifierItemTest, OnlyChangesAreSignalledWithWhatChanged) {
    SignalLog log;
    // An empty signal name connects to every signal on that path and interface.
    for (const auto& [path, interface] :
         {std::pair{"/MenuBar", kMenuInterface}, {"/StatusNotifierItem", kItemInterface}})
        ASSERT_TRUE(panel.connect(item->serviceName(), path, interface, QString(), &log, SLOT(received(QDBusMessage))));
    // Applying the same model and setting the same tooltip again must send nothing; the barrier
    // lets any such signal arrive before the check.
    item->menu().apply(model);
    item->setToolTip("Vendaro Backup");
    bus.barrier(kWatcher);
    EXPECT_TRUE(log.seen.empty()) << "an unchanged model must not make the panel redraw";

    // sync gets a new title and is disabled, and login loses its check, so its toggle properties
    // must be reported as removed.
    model[MenuItemId::sync].title = "Synchronisiere …";
    model[MenuItemId::sync].enabled = false;
    model[MenuItemId::login].checked.reset();
    item->menu().apply(model);
    ASSERT_TRUE(waitUntil([&] { return log.has("ItemsPropertiesUpdated"); }));
    EXPECT_FALSE(log.has("LayoutUpdated")) << "no row appeared or went";
    // The log was empty before this change, so the first entry is the properties update.
    const QDBusMessage& update = log.seen.front().second;
    const auto updated = update.arguments().value(0).value<QDBusArgument>();
    std::map<int, QVariantMap> changed;
    updated.beginArray();
    while (!updated.atEnd()) {
        int id = 0;
        QVariantMap properties;
        updated.beginStructure();
        updated >> id >> properties;
        updated.endStructure();
        changed[id] = properties;
    }
    updated.endArray();
    // Only sync carries new values; login's change appears only in the removed list.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed.at(rowOf(MenuItemId::sync)), (QVariantMap{{"label", "Synchronisiere …"}, {"enabled", false}}));
    const auto removed = update.arguments().value(1).value<QDBusArgument>();
    int removedId = 0;
    QStringList removedKeys;
    removed.beginArray();
    removed.beginStructure();
    removed >> removedId >> removedKeys;
    removed.endStructure();
    EXPECT_EQ(removedId, rowOf(MenuItemId::login));
    EXPECT_EQ(removedKeys, (QStringList{"toggle-state", "toggle-type"}));

    // Unhiding a row is signalled as LayoutUpdated, while the tooltip and status send their own
    // signals. The icon is unchanged, so NewIcon must stay absent.
    model[MenuItemId::stale].hidden = false;
    item->menu().apply(model);
    item->setToolTip("Vendaro Backup – bitte prüfen");
    item->setStatus("NeedsAttention");
    EXPECT_TRUE(waitUntil([&] { return log.has("LayoutUpdated") && log.has("NewToolTip") && log.has("NewStatus"); }));
    EXPECT_FALSE(log.has("NewIcon"));
}

} // namespace
} // namespace vendaro::test

#include "StatusNotifierItemTest.moc"
