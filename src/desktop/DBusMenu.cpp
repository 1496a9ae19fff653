/*
 * Publishes a flat menu through the com.canonical.dbusmenu protocol. Row 0 is the root, and rows 1
 * onwards follow the constructor's layout in order, so a row's id is its index and the set of rows
 * never changes after construction. apply turns a model into each row's property map, diffs it
 * against what was last stored, bumps the revision and signals only the differences; the adaptor
 * answers panel queries from those stored maps. Clicks reach the program through a queued call to
 * the command handler, and requests to show the menu run the about-to-show handler and report
 * whether the revision moved meanwhile.
 */
#include "desktop/DBusMenu.h"

#include "desktop/MenuLabel.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QMetaObject>

namespace vendaro {

// The protocol's structures: a row with its properties (ia{sv}), a row with property names
// (ias), and a row of the layout with its children, each child in a variant (ia{sv}av).
struct DBusMenuItem {
    int id = 0;
    QVariantMap properties;
};
struct DBusMenuItemKeys {
    int id = 0;
    QStringList properties;
};
struct DBusMenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};
// One entry of an EventGroup call; data and timestamp are read off the wire but the menu ignores
// them.
struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

} // namespace vendaro

// The metatypes let these structures travel in QVariant, which is what registerTypes and the
// nested layout variants need.
Q_DECLARE_METATYPE(vendaro::DBusMenuItem)
Q_DECLARE_METATYPE(vendaro::DBusMenuItemKeys)
Q_DECLARE_METATYPE(vendaro::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(vendaro::DBusMenuEvent)

namespace vendaro {

using DBusMenuItemList = QList<DBusMenuItem>;
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;
using DBusMenuEventList = QList<DBusMenuEvent>;
using DBusMenuShortcut = QList<QStringList>;

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItem& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItem& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemKeys& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemKeys& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    // The array's element type is given explicitly, so a row with no children still yields the
    // signature av.
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    for (const DBusMenuLayoutItem& child : item.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.beginArray();
    // Clearing first means that reading into a reused item keeps none of its earlier children.
    item.children.clear();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        DBusMenuLayoutItem childItem;
        // A nested row arrives inside the variant as an unread QDBusArgument and is read by this
        // same operator, one level per call.
        child.variant().value<QDBusArgument>() >> childItem;
        item.children.append(childItem);
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event) {
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event) {
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

// com.canonical.dbusmenu on the bus; everything it answers comes from its DBusMenu. QtDBus finds
// the types of slots and signals by their names as written: hence the full names.
class DBusMenuAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    // As a child of the menu, the adaptor is deleted with it, and QtDBus exposes it when the menu
    // object is registered.
    explicit DBusMenuAdaptor(DBusMenu* menu) : QDBusAbstractAdaptor(menu), menu_(menu) {
        // Only the signals declared here go out.
        setAutoRelaySignals(false);
    }

    // Protocol version 3; the other properties are fixed: left to right, normal status, no extra
    // icon folders.
    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

    void sendChanges(const QList<vendaro::DBusMenuItem>& updated, const QList<vendaro::DBusMenuItemKeys>& removed,
                     bool layoutChanged) {
        // An empty diff sends no ItemsPropertiesUpdated signal.
        if (!updated.isEmpty() || !removed.isEmpty())
            emit ItemsPropertiesUpdated(updated, removed);
        if (layoutChanged)
            emit LayoutUpdated(menu_->revision(), 0);
    }

public slots:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   vendaro::DBusMenuLayoutItem& layout) {
        // Unknown ids get an InvalidArgs error reply.
        if (!menu_->row(parentId)) {
            menu_->sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no menu item %1").arg(parentId));
            return 0;
        }
        layout = {.id = parentId, .properties = filtered(menu_->properties(parentId), propertyNames), .children = {}};
        // The menu is one level deep: only the root has children, all rows come back for any
        // non-zero depth, and depth 0 gives the root alone.
        if (parentId == 0 && recursionDepth != 0)
            for (int id = 1; id <= menu_->rowCount(); ++id)
                layout.children.append(
                    {.id = id, .properties = filtered(menu_->properties(id), propertyNames), .children = {}});
        // The revision lets the panel tell whether its copy is current.
        return menu_->revision();
    }

    QList<vendaro::DBusMenuItem> GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames) {
        QList<vendaro::DBusMenuItem> items;
        const auto add = [&](int id) {
            items.append({.id = id, .properties = filtered(menu_->properties(id), propertyNames)});
        };
        // An empty id list stands for every row, the root included.
        if (ids.isEmpty()) {
            for (int id = 0; id <= menu_->rowCount(); ++id)
                add(id);
        }
        // Ids that name no row are left out without an error.
        for (int id : ids)
            if (menu_->row(id))
                add(id);
        return items;
    }

    QDBusVariant GetProperty(int id, const QString& name) {
        const QVariantMap properties = menu_->properties(id);
        // Both an unknown row and a missing property give InvalidArgs; for example, asking a
        // separator for "label" fails, since a separator holds only "type".
        if (!menu_->row(id) || !properties.contains(name)) {
            menu_->sendErrorReply(QDBusError::InvalidArgs,
                                  QStringLiteral("no property %1 of item %2").arg(name).arg(id));
            return {};
        }
        return QDBusVariant(properties.value(name));
    }

    void Event(int id, const QString& eventId, const QDBusVariant&, uint) { menu_->event(id, eventId); }

    QList<int> EventGroup(const QList<vendaro::DBusMenuEvent>& events) {
        QList<int> unknown;
        for (const vendaro::DBusMenuEvent& event : events) {
            // Known ids are handled in order; unknown ones are collected and returned to the
            // caller.
            if (menu_->row(event.id))
                menu_->event(event.id, event.eventId);
            else
                unknown.append(event.id);
        }
        return unknown;
    }

    // Only the root can be shown; true tells the panel that the menu changed and should be read
    // again.
    bool AboutToShow(int id) { return id == 0 && menu_->aboutToShow(); }

    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
        idErrors.clear();
        for (int id : ids)
            if (!menu_->row(id))
                idErrors.append(id);
        // The handler runs at most once, even when 0 is listed together with other ids.
        return ids.contains(0) && menu_->aboutToShow() ? QList<int>{0} : QList<int>{};
    }

signals:
    void ItemsPropertiesUpdated(const QList<vendaro::DBusMenuItem>& updatedProps,
                                const QList<vendaro::DBusMenuItemKeys>& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    // An empty name list asks for all properties.
    static QVariantMap filtered(const QVariantMap& properties, const QStringList& names) {
        if (names.isEmpty())
            return properties;
        QVariantMap wanted;
        for (const QString& name : names)
            if (properties.contains(name))
                wanted.insert(name, properties.value(name));
        return wanted;
    }

    DBusMenu* menu_;
};

void DBusMenu::registerTypes() {
    // A function-local static, so the registration runs once per process, when the first menu is
    // made.
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusMenuItem>();
        qDBusRegisterMetaType<DBusMenuItemList>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<DBusMenuItemKeysList>();
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        qDBusRegisterMetaType<DBusMenuShortcut>();
        qDBusRegisterMetaType<QList<int>>();
        return true;
    }();
    (void)registered;
}

DBusMenu::DBusMenu(const std::vector<MenuLayoutEntry>& layout, Handlers handlers, QObject* parent)
    : QObject(parent), handlers_(std::move(handlers)) {
    registerTypes();
    adaptor_ = new DBusMenuAdaptor(this);
    // The root carries only children-display=submenu, and apply never touches it, since apply
    // starts at row 1.
    rows_.push_back({.entry = {}, .properties = {{QStringLiteral("children-display"), QStringLiteral("submenu")}}});
    for (const MenuLayoutEntry& entry : layout)
        rows_.push_back({.entry = entry, .properties = rowProperties(entry, nullptr)});
}

DBusMenu::~DBusMenu() {
    // Only an object that exportOn registered is unregistered; a menu that was never exported
    // leaves the bus alone.
    if (bus_)
        bus_->unregisterObject(path_);
}

bool DBusMenu::exportOn(QDBusConnection bus, const QString& path) {
    if (!bus.registerObject(path, this))
        return false;
    // Bus and path are kept only after registration succeeded, and apply sends signals only once
    // they are set.
    bus_ = bus;
    path_ = path;
    return true;
}

const DBusMenu::Row* DBusMenu::row(int id) const {
    // Negative or too-large ids give null, which the adaptor's slots check before they use a row.
    return id >= 0 && id < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(id)] : nullptr;
}

QVariantMap DBusMenu::properties(int id) const {
    const Row* found = row(id);
    return found ? found->properties : QVariantMap();
}

QVariantMap DBusMenu::rowProperties(const MenuLayoutEntry& entry, const MenuItemState* state) const {
    // An entry without an item is a separator, whose only property is its type.
    if (!entry.item)
        return {{QStringLiteral("type"), QStringLiteral("separator")}};
    // With no state, as when rows are built in the constructor, default values stand in for the
    // model.
    const MenuItemState none;
    const MenuItemState& item = state ? *state : none;
    QVariantMap properties{
        {QStringLiteral("label"), menuLabel(item.title, MenuLabelStyle::dbusMenuProtocol)},
        // Information lines are never enabled, whatever the model says.
        {QStringLiteral("enabled"), entry.isCommand && item.enabled},
        {QStringLiteral("visible"), !item.hidden},
    };
    if (item.checked) {
        properties.insert(QStringLiteral("toggle-type"), QStringLiteral("checkmark"));
        // A checkable item carries both keys; an item whose checked is empty carries neither.
        properties.insert(QStringLiteral("toggle-state"), *item.checked ? 1 : 0);
    }
    if (entry.keyEquivalent && *entry.keyEquivalent) {
        // Example: the key equivalent "q" becomes the shortcut [["Control","Q"]].
        const DBusMenuShortcut shortcut{{QStringLiteral("Control"), QString::fromUtf8(entry.keyEquivalent).toUpper()}};
        properties.insert(QStringLiteral("shortcut"), QVariant::fromValue(shortcut));
    }
    return properties;
}

void DBusMenu::apply(const MenuModel& model) {
    DBusMenuItemList updated;
    DBusMenuItemKeysList removed;
    bool layoutChanged = false;
    for (std::size_t id = 1; id < rows_.size(); ++id) {
        Row& current = rows_[id];
        const MenuItemState* state =
            current.entry.item ? &model.items[static_cast<std::size_t>(*current.entry.item)] : nullptr;
        QVariantMap wanted = rowProperties(current.entry, state);
        if (wanted == current.properties)
            continue;
        DBusMenuItem changed{.id = static_cast<int>(id), .properties = {}};
        DBusMenuItemKeys gone{.id = static_cast<int>(id), .properties = {}};
        // Example: a row loses its checkmark while its label stays. changed ends up empty, gone
        // lists toggle-type and toggle-state, and only a removed entry is sent for that row.
        for (auto it = wanted.cbegin(); it != wanted.cend(); ++it)
            if (current.properties.value(it.key()) != it.value())
                changed.properties.insert(it.key(), it.value());
        for (auto it = current.properties.cbegin(); it != current.properties.cend(); ++it)
            if (!wanted.contains(it.key()))
                gone.properties.append(it.key());
        // A change of visibility alters what the panel lays out, so it also marks the layout as
        // changed; other property changes do not.
        layoutChanged |= current.properties.value(QStringLiteral("visible")) != wanted.value(QStringLiteral("visible"));
        if (!changed.properties.isEmpty())
            updated.append(changed);
        if (!gone.properties.isEmpty())
            removed.append(gone);
        current.properties = std::move(wanted);
    }
    if (updated.isEmpty() && removed.isEmpty())
        return;
    // The revision moves one step per apply that changed anything, however many rows changed.
    ++revision_;
    // The stored maps and the revision change even before export, so the first GetLayout already
    // sees the current state.
    if (bus_)
        adaptor_->sendChanges(updated, removed, layoutChanged);
}

void DBusMenu::event(int id, const QString& eventId) {
    if (id == 0 && eventId == QLatin1String("opened")) {
        // Panels that send no AboutToShow (GNOME's extension) still get a fresh menu.
        aboutToShow();
        return;
    }
    const Row* clicked = row(id);
    // The check uses the properties last stored, not the model, so a click on a row shown as
    // disabled or hidden does nothing.
    if (eventId != QLatin1String("clicked") || !clicked || !clicked->entry.item || !clicked->entry.isCommand ||
        !clicked->properties.value(QStringLiteral("enabled")).toBool() ||
        !clicked->properties.value(QStringLiteral("visible")).toBool())
        return;
    // Let the panel's call return before the command runs: it may open a modal dialog.
    const MenuItemId item = *clicked->entry.item;
    QMetaObject::invokeMethod(
        this,
        [this, item] {
            if (handlers_.onCommand)
                handlers_.onCommand(item);
        },
        Qt::QueuedConnection);
}

bool DBusMenu::aboutToShow() {
    // True exactly when the handler led to an apply that changed something, since only such an
    // apply moves the revision.
    const unsigned before = revision_;
    if (handlers_.onAboutToShow)
        handlers_.onAboutToShow();
    return revision_ != before;
}

} // namespace vendaro

#include "DBusMenu.moc"
