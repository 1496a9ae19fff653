#pragma once

#include "desktop/MenuLabel.h"
#include "ui/MenuModel.h"
#include "ui/StatusMenuView.h"

#include <QIcon>
#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QMenu;
class QPoint;
class QSystemTrayIcon;

namespace vendaro {

class StatusNotifierItem;
class XEmbedTrayIcon;

// The status item: a QSystemTrayIcon with the menu of menuLayout().
//
// The rows are built once, at construction; every apply() then brings the icon, the tray
// tooltip and each row's title, tooltip, enabled, visible and check state to the model,
// touching only what differs from what is on screen, since every change of an exported menu
// reaches the panel as a D-Bus signal and a redraw. The check mark follows the model only:
// a click on a checkable row does not flip it.
//
// The tray icon itself comes with showIcon(), which the owner calls once a tray host is there
// (TrayHostWatcher). Models applied before are kept and shown then.
//
// Two routes, decided by Qt when the icon is created:
// - StatusNotifierItem: Qt exports the menu over D-Bus and the panel draws it. Titles are
//   written for the exporter in use (exportedMenuLabelStyle()). Qt's item never asks the panel
//   to open the menu on a plain click (its ItemIsMenu is always false), so a click (Activate,
//   QSystemTrayIcon::Trigger) pops up a second, Qt-drawn copy of the menu at the pointer.
// - XEmbed: Qt draws the menu for a right click; a plain click pops up the same menu.
//   Without a registered StatusNotifierItem host the icon goes there, as Qt 6.4 decides by
//   itself; where Qt would take the StatusNotifierItem route anyway (Qt 6.8 does whenever a
//   watcher is on the bus), the icon is an XEmbedTrayIcon of our own with the same menu.
//
// - Our own StatusNotifierItem (StatusNotifierItem, DBusMenu), where Qt runs natively on Wayland:
//   there a plain click on Qt's item popped up the menu as a window of its own away from the
//   icon (a Wayland client cannot place a popup without a parent, and Qt's item drops the
//   position of the click). Ours says ItemIsMenu, so the panel opens the exported menu at the
//   icon on either click; titles are written as the protocol says. On X11 Qt's item stays
//   (checked on every desktop there), and so does everything Qt offers only through it:
//   trayIcon() is null on this route.
//
// Commands reach onCommand after the menu has closed and the panel's D-Bus call has been
// answered (queued), so a command may open a modal dialog. onAboutToShow runs when either
// menu is about to open; the owner recomputes the model and applies it from there.
//
// Main thread only.
class TrayView final : public QObject, public StatusMenuView {
    Q_OBJECT
public:
    struct Handlers {
        // The icon for each state; asked again only when the state changes.
        std::function<QIcon(StatusIconKind)> iconFor;
        std::function<void(MenuItemId)> onCommand;
        std::function<void()> onAboutToShow;
    };

    enum class Route { notShown, statusNotifierItem, ownStatusNotifierItem, xembed };

    TrayView(const std::vector<MenuLayoutEntry>& layout, Handlers handlers, QObject* parent = nullptr);
    ~TrayView() override;

    void apply(const MenuModel& model) override;

    // Creates and shows the tray icon; once. The route is fixed for the whole process here.
    // hostRegistered: whether a StatusNotifierItem host is there (TrayHostWatcher::ready).
    void showIcon(bool hostRegistered = true);
    Route route() const { return route_; }
    // Whether showIcon() takes our own StatusNotifierItem; by default where Qt runs on Wayland.
    void setOwnStatusNotifierItem(bool own) { ownItemWanted_ = own; }
    static bool ownStatusNotifierItemFits();
    StatusNotifierItem* ownItem() const { return item_.get(); }

    // The menu given to the tray (exported on the StatusNotifierItem route) and the one a
    // plain click pops up (the same menu on the XEmbed route, null before showIcon()).
    // trayIcon() is null before showIcon() and where the icon is our own XEmbed icon.
    QMenu* contextMenu() const;
    QMenu* clickMenu() const;
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }

private:
    struct Rows;

    std::unique_ptr<Rows> buildRows(MenuLabelStyle style);
    void applyRows(Rows& rows, const MenuModel& model);
    void applyIcon(const MenuModel& model);
    void onTriggered(QAction* action, MenuItemId id, Rows& rows);
    void popUpClickMenu(const QPoint& at);
    void showOwnXEmbedIcon();
    bool showOwnStatusNotifierItem();

    std::vector<MenuLayoutEntry> layout_;
    Handlers handlers_;
    std::optional<MenuModel> model_;
    std::unique_ptr<Rows> contextRows_;
    std::unique_ptr<Rows> clickRows_; // only on the StatusNotifierItem route
    // Declared last: the icon refers to the context menu and must go first.
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<XEmbedTrayIcon> ownTray_;
    std::unique_ptr<StatusNotifierItem> item_;
    bool ownItemWanted_ = ownStatusNotifierItemFits();
    std::optional<StatusIconKind> shownIcon_;
    std::optional<QString> shownToolTip_;
    Route route_ = Route::notShown;
};

} // namespace vendaro
