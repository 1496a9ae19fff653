#include "desktop/XEmbedTray.h"

#include <QGuiApplication>
#include <QScreen>

#include <cstdlib>
#include <memory>
#include <string>

#include <xcb/xcb.h>

namespace vendaro {

bool xembedTrayHasOwner(xcb_connection_t* connection, int screen) {
    if (!connection || screen < 0)
        return false;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    // only_if_exists: no tray has ever run on this server when the atom is not there.
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr),
        &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return false;
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr),
        &std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

std::function<bool()> xembedTrayProbe() {
    auto* application = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!application)
        return [] { return false; };
    // Qt's X connection speaks for the first screen of the display it opened.
    int screen = 0;
    const QString display = qEnvironmentVariable("DISPLAY");
    if (const auto dot = display.lastIndexOf(u'.'); dot > display.lastIndexOf(u':'))
        screen = display.mid(dot + 1).toInt();
    return [application, screen] { return xembedTrayHasOwner(application->connection(), screen); };
}

} // namespace vendaro
