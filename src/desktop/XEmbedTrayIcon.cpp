/*
 * Implements a status icon as a frameless top-level widget that docks itself into the XEmbed
 * system tray over Qt's own xcb connection. start() ties a repeating timer to dockIfTrayChanged(),
 * which looks up the owner of the screen's tray selection. When that owner differs from the window
 * last docked to, it sends a dock request and shows the widget, or hides the widget when there is
 * no owner. paintEvent draws the current icon on a cleared translucent surface, and each mouse
 * release is reported through clicked().
 */
#include "desktop/XEmbedTrayIcon.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>

#include <cstdlib>
#include <memory>
#include <string>

#include <xcb/xcb.h>

namespace vendaro {

namespace {

// The standard size of a tray icon before the tray gives it its own.
constexpr int kInitialSide = 22;
// The dock opcode, sent as the second data word of the _NET_SYSTEM_TRAY_OPCODE client message.
constexpr std::uint32_t kSystemTrayRequestDock = 0;

xcb_atom_t internAtom(xcb_connection_t* connection, const std::string& name, bool onlyIfExists) {
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, onlyIfExists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr),
        &std::free);
    // XCB_ATOM_NONE both when the request failed and, with onlyIfExists, when the atom was never
    // interned on this server.
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

} // namespace

XEmbedTrayIcon::XEmbedTrayIcon()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint) {
    setAttribute(Qt::WA_AlwaysShowToolTips);
    // Hiding the icon, as happens when the tray disappears, must not count as the last window
    // closing and quit the application.
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_TranslucentBackground);
    resize(kInitialSide, kInitialSide);
    setMinimumSize(1, 1);
}

XEmbedTrayIcon::~XEmbedTrayIcon() = default;

void XEmbedTrayIcon::setIcon(const QIcon& icon) {
    icon_ = icon;
    update();
}

void XEmbedTrayIcon::start() {
    // UniqueConnection keeps a second start() from connecting the slot twice. The direct call
    // docks at once instead of waiting a full interval.
    connect(&poll_, &QTimer::timeout, this, &XEmbedTrayIcon::dockIfTrayChanged, Qt::UniqueConnection);
    poll_.start(kXEmbedRedockInterval);
    dockIfTrayChanged();
}

void XEmbedTrayIcon::dockIfTrayChanged() {
    auto* application = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = application ? application->connection() : nullptr;
    if (!connection)
        return;
    int screen = 0;
    const QString display = qEnvironmentVariable("DISPLAY");
    // A DISPLAY of ":0.1" gives screen 1. A dot counts only after the last colon, so ":0" or
    // "host.example:0" stays at screen 0.
    if (const auto dot = display.lastIndexOf(u'.'); dot > display.lastIndexOf(u':'))
        screen = display.mid(dot + 1).toInt();
    const xcb_atom_t selection = internAtom(connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screen), true);
    if (selection == XCB_ATOM_NONE)
        return;
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr), &std::free);
    const xcb_window_t tray = owner ? owner->owner : xcb_window_t{XCB_WINDOW_NONE};
    // An unchanged owner, including none while undocked, returns here, so each tray window gets
    // one dock request.
    if (tray == dockedTo_)
        return;
    dockedTo_ = tray;
    if (tray == XCB_WINDOW_NONE) {
        // The tray went away and the X server put the icon back on the root window; its
        // successor gets it.
        hide();
        return;
    }

    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = tray;
    request.type = internAtom(connection, "_NET_SYSTEM_TRAY_OPCODE", false);
    request.data.data32[0] = XCB_CURRENT_TIME;
    request.data.data32[1] = kSystemTrayRequestDock;
    request.data.data32[2] = static_cast<std::uint32_t>(winId()); // creates the X window
    // The event goes straight to the tray window with no event mask; the flush makes it leave
    // before show() maps the window.
    xcb_send_event(connection, 0, tray, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&request));
    xcb_flush(connection);
    show();
}

void XEmbedTrayIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    icon_.paint(&painter, rect());
}

void XEmbedTrayIcon::mouseReleaseEvent(QMouseEvent* event) {
    emit clicked(event->button(), event->globalPosition().toPoint());
}

} // namespace vendaro
