#pragma once

#include <functional>

struct xcb_connection_t;

namespace vendaro {

// The XEmbed system tray of an X screen: it exists while some client owns the selection
// _NET_SYSTEM_TRAY_S<screen> (tint2, MATE's notification area, xfce4-panel's tray, ...).

// Whether the tray selection of `screen` has an owner; one round trip to the X server.
bool xembedTrayHasOwner(xcb_connection_t* connection, int screen);

// A probe over the application's own X connection and screen; without an X connection (not on
// X11, no QGuiApplication) one that always says no. Main thread only.
std::function<bool()> xembedTrayProbe();

} // namespace vendaro
