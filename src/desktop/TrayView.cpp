#include "desktop/TrayView.h"

#include "desktop/StatusNotifierItem.h"
#include "desktop/XEmbedTrayIcon.h"

#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <QTextDocument>

namespace vendaro {

struct TrayView::Rows {
    std::unique_ptr<QMenu> menu;
    MenuLabelStyle style = MenuLabelStyle::qtWidget;
    std::array<QAction*, kMenuItemCount> actions{};
    // What was last set on each row; none until the first model, or when the row must be
    // written in full again.
    std::array<std::optional<MenuItemState>, kMenuItemCount> applied;
};

namespace {

std::size_t indexOf(MenuItemId id) {
    return static_cast<std::size_t>(id);
}

// Tooltips are shown as rich text when they look like markup; error lines and file names
// must read as they are.
QString plainToolTip(const std::optional<std::string>& text) {
    return text ? Qt::convertFromPlainText(QString::fromStdString(*text), Qt::WhiteSpaceNormal) : QString();
}

} // namespace

TrayView::TrayView(const std::vector<MenuLayoutEntry>& layout, Handlers handlers, QObject* parent)
    : QObject(parent), layout_(layout), handlers_(std::move(handlers)),
      contextRows_(buildRows(MenuLabelStyle::qtWidget)) {}

TrayView::~TrayView() = default;

QMenu* TrayView::contextMenu() const {
    return contextRows_->menu.get();
}

QMenu* TrayView::clickMenu() const {
    if (route_ == Route::notShown || route_ == Route::ownStatusNotifierItem)
        return nullptr;
    return clickRows_ ? clickRows_->menu.get() : contextRows_->menu.get();
}

std::unique_ptr<TrayView::Rows> TrayView::buildRows(MenuLabelStyle style) {
    auto rows = std::make_unique<Rows>();
    rows->menu = std::make_unique<QMenu>();
    rows->style = style;
    // Per-item tooltips hold the full error texts and file names; the exported route drops
    // them (the menu protocol has none).
    rows->menu->setToolTipsVisible(true);
    for (const auto& entry : layout_) {
        if (!entry.item) {
            rows->menu->addSeparator();
            continue;
        }
        const MenuItemId id = *entry.item;
        QAction* action = rows->menu->addAction(QString());
        action->setEnabled(false);
        if (entry.keyEquivalent && *entry.keyEquivalent)
            action->setShortcut(
                QKeySequence(QStringLiteral("Ctrl+") + QString::fromUtf8(entry.keyEquivalent).toUpper()));
        if (entry.isCommand) {
            Rows* target = rows.get();
            connect(action, &QAction::triggered, this,
                    [this, action, id, target] { onTriggered(action, id, *target); });
        }
        rows->actions[indexOf(id)] = action;
    }
    connect(rows->menu.get(), &QMenu::aboutToShow, this, [this] {
        if (handlers_.onAboutToShow)
            handlers_.onAboutToShow();
    });
    return rows;
}

void TrayView::apply(const MenuModel& model) {
    model_ = model;
    applyRows(*contextRows_, model);
    if (clickRows_)
        applyRows(*clickRows_, model);
    if (item_)
        item_->menu().apply(model);
    applyIcon(model);
}

void TrayView::applyRows(Rows& rows, const MenuModel& model) {
    for (const auto& entry : layout_) {
        if (!entry.item)
            continue;
        const std::size_t index = indexOf(*entry.item);
        QAction* action = rows.actions[index];
        const MenuItemState& want = model.items[index];
        const auto& had = rows.applied[index];
        if (!had || had->title != want.title)
            action->setText(menuLabel(want.title, rows.style));
        if (!had || had->toolTip != want.toolTip)
            action->setToolTip(plainToolTip(want.toolTip));
        // Information lines are never enabled, whatever the model says.
        const bool enabled = entry.isCommand && want.enabled;
        if (action->isEnabled() != enabled)
            action->setEnabled(enabled);
        if (action->isVisible() == want.hidden)
            action->setVisible(!want.hidden);
        if (action->isCheckable() != want.checked.has_value())
            action->setCheckable(want.checked.has_value());
        if (action->isChecked() != want.checked.value_or(false))
            action->setChecked(want.checked.value_or(false));
        rows.applied[index] = want;
    }
}

void TrayView::applyIcon(const MenuModel& model) {
    if (item_) {
        // The item compares what it gets and announces only a change.
        if (shownIcon_ != model.icon) {
            item_->setIcon(statusNotifierIcon(handlers_.iconFor ? handlers_.iconFor(model.icon) : QIcon()));
            shownIcon_ = model.icon;
        }
        item_->setToolTip(QString::fromStdString(model.toolTip));
        return;
    }
    if (!tray_ && !ownTray_)
        return;
    // QSystemTrayIcon passes every set on to the panel, even an unchanged one.
    if (shownIcon_ != model.icon) {
        const QIcon icon = handlers_.iconFor ? handlers_.iconFor(model.icon) : QIcon();
        if (tray_)
            tray_->setIcon(icon);
        else
            ownTray_->setIcon(icon);
        shownIcon_ = model.icon;
    }
    const QString toolTip = QString::fromStdString(model.toolTip);
    if (shownToolTip_ != toolTip) {
        if (tray_)
            tray_->setToolTip(toolTip);
        else
            ownTray_->setToolTip(plainToolTip(model.toolTip));
        shownToolTip_ = toolTip;
    }
}

void TrayView::onTriggered(QAction* action, MenuItemId id, Rows& rows) {
    // Qt has just flipped a checkable row; the mark shows the stored state, not the click.
    if (action->isCheckable()) {
        const auto& had = rows.applied[indexOf(id)];
        action->setChecked(had && had->checked.value_or(false));
    }
    // Let the menu close and the panel's D-Bus call return before the command runs: it may
    // open a modal dialog.
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            if (handlers_.onCommand)
                handlers_.onCommand(id);
        },
        Qt::QueuedConnection);
}

bool TrayView::ownStatusNotifierItemFits() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void TrayView::showIcon(bool hostRegistered) {
    if (route_ != Route::notShown)
        return;
    // Without a session bus Qt's route is the only one left (its XEmbed fallback included).
    if (ownItemWanted_ && showOwnStatusNotifierItem())
        return;
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(contextRows_->menu.get());
    // The tray exports the menu exactly when it gave it a platform menu; on Linux that is
    // Qt's own dbusmenu exporter.
    const bool exported = contextRows_->menu->platformMenu() != nullptr;
    if (exported && !hostRegistered && QGuiApplication::platformName() == QLatin1String("xcb")) {
        // No panel would show the item: not shown yet, it has not been registered either.
        return showOwnXEmbedIcon();
    }
    if (exported) {
        route_ = Route::statusNotifierItem;
        // QPlatformMenu's only base is QObject, and its header is not public.
        const auto* exporter = reinterpret_cast<const QObject*>(contextRows_->menu->platformMenu());
        contextRows_->style = exportedMenuLabelStyle(exporter->metaObject()->className());
        contextRows_->applied = {};
        clickRows_ = buildRows(MenuLabelStyle::qtWidget);
    } else {
        route_ = Route::xembed;
    }
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            popUpClickMenu(QCursor::pos());
    });
    if (model_)
        apply(*model_);
    else if (handlers_.iconFor)
        tray_->setIcon(handlers_.iconFor(StatusIconKind::normal)); // a tray item without an icon is not shown
    tray_->show();
}

void TrayView::showOwnXEmbedIcon() {
    tray_.reset();
    // A fresh menu: the old one carries the platform menu Qt made for exporting it.
    contextRows_ = buildRows(MenuLabelStyle::qtWidget);
    route_ = Route::xembed;
    ownTray_ = std::make_unique<XEmbedTrayIcon>();
    connect(ownTray_.get(), &XEmbedTrayIcon::clicked, this,
            [this](Qt::MouseButton, const QPoint& at) { popUpClickMenu(at); });
    if (model_)
        apply(*model_);
    else if (handlers_.iconFor)
        ownTray_->setIcon(handlers_.iconFor(StatusIconKind::normal));
    ownTray_->start();
}

bool TrayView::showOwnStatusNotifierItem() {
    item_ = std::make_unique<StatusNotifierItem>(QDBusConnection::sessionBus(), layout_,
                                                 DBusMenu::Handlers{.onCommand =
                                                                        [this](MenuItemId id) {
                                                                            if (handlers_.onCommand)
                                                                                handlers_.onCommand(id);
                                                                        },
                                                                    .onAboutToShow =
                                                                        [this] {
                                                                            if (handlers_.onAboutToShow)
                                                                                handlers_.onAboutToShow();
                                                                        }});
    route_ = Route::ownStatusNotifierItem;
    // A panel shows no item without an icon.
    if (model_)
        apply(*model_);
    else if (handlers_.iconFor)
        item_->setIcon(statusNotifierIcon(handlers_.iconFor(StatusIconKind::normal)));
    if (item_->start())
        return true;
    item_.reset();
    shownIcon_.reset();
    route_ = Route::notShown;
    return false;
}

void TrayView::popUpClickMenu(const QPoint& at) {
    QMenu* menu = clickMenu();
    if (!menu || menu->isVisible())
        return;
    menu->popup(at);
}

} // namespace vendaro
