#include "desktop/MenuLabel.h"

#include <QAction>

#include <gtest/gtest.h>

#include <string>

namespace vendaro {
namespace {

// What Qt's own exporter (Qt 6.4 and 6.8 alike) sends over com.canonical.dbusmenu for an
// action text: the first "&" that is not the last character becomes "_", nothing else changes.
QString exportedByQt(QString text) {
    const qsizetype at = text.indexOf(u'&');
    if (at >= 0 && at != text.size() - 1)
        text[at] = u'_';
    return text;
}

// What the exporters of the KDE and LXQt platform themes send, as measured with Qt 6.8: "&&"
// is "&", the first other "&" before a character becomes "_" and the rest are dropped, "_" is
// written "__".
QString exportedByThemeExporter(const QString& text) {
    QString out;
    bool mnemonic = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'_') {
            out += QStringLiteral("__");
        } else if (text[i] != u'&') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == u'&') {
            out += u'&';
            ++i;
        } else if (!mnemonic && i + 1 < text.size()) {
            out += u'_';
            mnemonic = true;
        }
    }
    return out;
}

// One pass of GTK's mnemonic parsing: "__" is "_", "_x" is x.
QString stripMnemonics(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'_' && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

// What libdbusmenu-gtk (xfce4-panel and other GTK panels) shows for a dbusmenu label: without a
// mnemonic (a "_" outside a "__" pair) "__" is a literal "_"; with one, GTK 3's mnemonic markup
// parses the markers twice while mnemonics are hidden.
QString shownByPanel(QString label) {
    bool mnemonic = false;
    for (qsizetype i = 0; i + 1 < label.size() && !mnemonic; ++i) {
        if (label[i] != u'_')
            continue;
        if (label[i + 1] == u'_')
            ++i;
        else
            mnemonic = true;
    }
    return mnemonic ? stripMnemonics(stripMnemonics(label)) : label.replace(QStringLiteral("__"), QStringLiteral("_"));
}

// Each title read where the panel draws the exported menu, whoever exports it, and where Qt
// draws the menu itself.
TEST(MenuLabel, TitlesReadUnchangedOnEveryRoute) {
    const std::string titles[] = {
        "Backups: ~/Downloads/vendaro_backup",
        "Berichte: ~/Sales & Reports",
        "⚠︎ connect_failed: R&D & more__x",
        "~/R&D_2024 & co__x",
        "&",
        "_",
        "&_",
        "ends with &",
        "__ && &_ _&",
        "Jetzt synchronisieren",
    };
    struct Exporter {
        const char* platformMenuClass;
        QString (*exported)(QString);
    };
    const Exporter exporters[] = {
        {"QDBusPlatformMenu", exportedByQt},
        // plasma-integration's and lxqt-qtplugin's tray menus
        {"SystemTrayMenu", [](QString text) { return exportedByThemeExporter(text); }},
        {"LXQtSystemTrayMenu", [](QString text) { return exportedByThemeExporter(text); }},
    };
    for (const std::string& title : titles) {
        const QString expected = QString::fromStdString(title);
        for (const Exporter& exporter : exporters) {
            const MenuLabelStyle style = exportedMenuLabelStyle(exporter.platformMenuClass);
            EXPECT_EQ(shownByPanel(exporter.exported(menuLabel(title, style))), expected)
                << title << " exported by " << exporter.platformMenuClass;
        }
        // QAction::iconText() is the action text as Qt reads its mnemonics.
        QAction action(menuLabel(title, MenuLabelStyle::qtWidget));
        EXPECT_EQ(action.iconText(), expected) << title;
    }
}

} // namespace
} // namespace vendaro
