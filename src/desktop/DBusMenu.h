#pragma once

#include "ui/MenuModel.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

namespace vendaro {

class DBusMenuAdaptor;

// The status menu exported as com.canonical.dbusmenu, built straight from the menu's layout
// and model, for our own StatusNotifierItem: the panel draws it and sends the clicks back.
//
// Row ids are fixed: 0 is the root, the layout entry at index i is i + 1 (separators
// included). Labels follow the protocol exactly ("_" written as "__"), so a path with "_"
// reads as it is. apply() sends only what changed (ItemsPropertiesUpdated; LayoutUpdated too
// when a row appears or goes, as some panels rebuild their copy only on that), nothing for an
// unchanged model. A "clicked" event on an enabled command reaches onCommand after the D-Bus
// call has been answered (queued), so a command may open a modal dialog; the check mark
// follows the model only. AboutToShow runs onAboutToShow, which is expected to apply a fresh
// model before it returns, and tells the panel whether that changed anything.
//
// Main thread only.
class DBusMenu final : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void(MenuItemId)> onCommand;
        std::function<void()> onAboutToShow;
    };

    DBusMenu(const std::vector<MenuLayoutEntry>& layout, Handlers handlers, QObject* parent = nullptr);
    ~DBusMenu() override;

    // Exports the menu on `bus` at `path`; false when the path is taken there.
    bool exportOn(QDBusConnection bus, const QString& path);
    void apply(const MenuModel& model);

    // Each row's properties as sent to the panel, by row id (0: the root).
    QVariantMap properties(int id) const;
    // Rows below the root: ids 1 to rowCount().
    int rowCount() const { return static_cast<int>(rows_.size()) - 1; }
    unsigned revision() const { return revision_; }

    // What each kind of row is written as; registers the D-Bus types once.
    static void registerTypes();

private:
    friend class DBusMenuAdaptor;

    struct Row {
        MenuLayoutEntry entry;
        QVariantMap properties;
    };

    QVariantMap rowProperties(const MenuLayoutEntry& entry, const MenuItemState* state) const;
    const Row* row(int id) const;
    // The D-Bus side (DBusMenuAdaptor).
    void event(int id, const QString& eventId);
    bool aboutToShow();

    std::vector<Row> rows_;
    Handlers handlers_;
    DBusMenuAdaptor* adaptor_;
    std::optional<QDBusConnection> bus_;
    QString path_;
    unsigned revision_ = 1;
};

} // namespace vendaro
