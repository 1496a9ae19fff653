#include "desktop/MenuLabel.h"

#include <string_view>

namespace vendaro {

namespace {

// libdbusmenu-gtk (xfce4-panel, MATE, Budgie) shows a label without a single "_" with "__" read
// as "_". A label with a mnemonic goes through GTK 3's mnemonic markup, which strips the
// mnemonic markers twice while mnemonics are hidden: there "____" reads as "_".
QString dbusMenuLabel(const std::string& title) {
    QString text = QString::fromStdString(title);
    const qsizetype firstAmpersand = text.indexOf(u'&');
    if (firstAmpersand < 0)
        return text.replace(u'_', QStringLiteral("__"));
    const qsizetype firstUnderscore = text.indexOf(u'_');
    if (firstUnderscore < 0) {
        // No underscore to lose: Qt turns the doubled first "&" into "_&", a mnemonic on the
        // "&" itself, which reads as "&".
        text.insert(firstAmpersand, u'&');
        return text;
    }
    if (firstUnderscore < firstAmpersand) {
        // Qt rewrites the first "&" as "_": written as "&_" at the first underscore it becomes
        // "__", a literal "_", and every "&" after it passes unchanged.
        text.replace(u'_', QStringLiteral("__"));
        text.replace(text.indexOf(QStringLiteral("__")), 2, QStringLiteral("&_"));
        return text;
    }
    // An "&" ahead of every underscore leaves Qt's mnemonic in the label (on that "&").
    text.replace(u'_', QStringLiteral("____"));
    text.insert(text.indexOf(u'&'), u'&');
    return text;
}

} // namespace

MenuLabelStyle exportedMenuLabelStyle(const char* platformMenuClassName) {
    return platformMenuClassName && std::string_view(platformMenuClassName) == "QDBusPlatformMenu"
               ? MenuLabelStyle::qtDBusMenu
               : MenuLabelStyle::qtWidget;
}

QString menuLabel(const std::string& title, MenuLabelStyle style) {
    switch (style) {
    case MenuLabelStyle::qtWidget:
        return QString::fromStdString(title).replace(u'&', QStringLiteral("&&"));
    case MenuLabelStyle::qtDBusMenu:
        return dbusMenuLabel(title);
    case MenuLabelStyle::dbusMenuProtocol:
        return QString::fromStdString(title).replace(u'_', QStringLiteral("__"));
    }
    return QString::fromStdString(title);
}

} // namespace vendaro
