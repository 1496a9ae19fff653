#pragma once

#include <QString>

#include <string>

namespace vendaro {

// Who draws a menu item's title, and therefore which characters it treats as mnemonic markers.
enum class MenuLabelStyle {
    // Qt draws the QMenu itself (XEmbed tray, the menu popped up on a click): "&" marks a
    // mnemonic, "&&" is a literal "&", "_" is literal.
    qtWidget,
    // Qt's own exporter (QDBusPlatformMenu, the generic platform theme) sends the QMenu as
    // com.canonical.dbusmenu (StatusNotifierItem tray) and the panel draws it. The protocol marks a mnemonic with "_"
    // and writes a literal "_" as "__"; Qt 6
    // turns the first "&" that is not the last character into "_" and passes everything else
    // unchanged, a literal "_" included. Panels differ beyond that (see MenuLabel.cpp); the
    // labels read right on libdbusmenu-gtk panels and on KDE's, except that KDE shows "__" for
    // a "_" that comes after an "&".
    qtDBusMenu,
    // The menu protocol as written, for our own exporter (DBusMenu): "_" marks a mnemonic and
    // "__" is a literal "_"; nothing else is special, "&" included.
    dbusMenuProtocol,
};

// The action text that makes the user read `title` as it is, whichever characters it holds
// (folder paths, file names and error lines may hold "_" and "&").
QString menuLabel(const std::string& title, MenuLabelStyle style);

// The style for the tray menu's exported copy, by the class of the platform menu that exports
// it. Qt's own exporter passes "_" unchanged; the exporters of the KDE and LXQt platform
// themes (Plasma 6, LXQt 2 with Qt 6) read the action text as a Qt widget does and write a
// literal "_" as "__" themselves, so they take qtWidget text: the agent's own escaping on
// top of theirs showed "__" in the panel.
MenuLabelStyle exportedMenuLabelStyle(const char* platformMenuClassName);

} // namespace vendaro
