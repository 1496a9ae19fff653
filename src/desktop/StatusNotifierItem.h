#pragma once

#include "desktop/DBusMenu.h"

#include <QDBusConnection>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <vector>

namespace vendaro {

class StatusNotifierItemAdaptor;

// What a panel gets of an icon: the theme name when it is a theme's icon (with the search path
// the theme was found in, unless that is a standard one) and always the pixels, in the sizes
// panels ask for.
struct StatusNotifierIcon {
    QString name;
    QString themePath;
    QList<QImage> images; // ARGB32, square
};
StatusNotifierIcon statusNotifierIcon(const QIcon& icon);

// A StatusNotifierItem (org.kde.StatusNotifierItem) of our own with the status menu as its
// com.canonical.dbusmenu (DBusMenu), for where QSystemTrayIcon's item fails: Qt's item always
// says ItemIsMenu=false and drops the position of Activate, so a plain click makes Qt pop up
// its own menu at the pointer, which on Wayland a client cannot place (it opened as a
// decorated window away from the icon). This item says ItemIsMenu=true: the panel opens the
// exported menu at the icon on a plain click as on a right click, and nothing of ours pops up.
//
// start() takes a bus name of its own (org.kde.StatusNotifierItem-PID-N), exports the item at
// /StatusNotifierItem and the menu at /MenuBar, and registers that path with the
// org.kde.StatusNotifierWatcher; again whenever that name gets a new owner (a panel that
// restarts). The icon, the tooltip and the menu change by their setters, each announced with
// its signal (NewIcon, NewToolTip, NewStatus; the menu's own signals) only when it differs.
//
// Main thread only.
class StatusNotifierItem final : public QObject {
    Q_OBJECT
public:
    StatusNotifierItem(QDBusConnection bus, const std::vector<MenuLayoutEntry>& layout, DBusMenu::Handlers handlers,
                       QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    // False when the bus refused the name or the objects; nothing is left on it then.
    bool start();
    QString serviceName() const { return serviceName_; }

    DBusMenu& menu() { return *menu_; }
    void setIcon(const StatusNotifierIcon& icon);
    void setToolTip(const QString& text);
    // "Active", "Passive" or "NeedsAttention".
    void setStatus(const QString& status);

    // What the properties say now (also what a panel reads).
    const StatusNotifierIcon& icon() const { return icon_; }
    const QString& toolTip() const { return toolTip_; }
    const QString& status() const { return status_; }

private:
    friend class StatusNotifierItemAdaptor;

    void registerWithWatcher();

    QDBusConnection bus_;
    DBusMenu* menu_;
    StatusNotifierItemAdaptor* adaptor_;
    QString serviceName_;
    StatusNotifierIcon icon_;
    QString toolTip_;
    QString status_ = QStringLiteral("Active");
    bool started_ = false;
};

} // namespace vendaro
