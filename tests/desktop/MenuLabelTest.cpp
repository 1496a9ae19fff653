#include "desktop/MenuLabel.h"

#include <QAction>

#include <gtest/gtest.h>

#include <string>

namespace vendaro {
namespace {

// What Qt 6 sends over com.canonical.dbusmenu for an action text: the first "&" that is not
// the last character becomes "_", nothing else changes.
QString exportedByQt(QString text) {
    const qsizetype at = text.indexOf(u'&');
    if (at >= 0 && at != text.size() - 1)
        text[at] = u'_';
    return text;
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

// Each title read where the panel draws the exported menu, and where Qt draws the menu itself.
TEST(MenuLabel, TitlesReadUnchangedOnBothRoutes) {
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
    for (const std::string& title : titles) {
        const QString expected = QString::fromStdString(title);
        EXPECT_EQ(shownByPanel(exportedByQt(menuLabel(title, MenuLabelStyle::qtDBusMenu))), expected) << title;
        // QAction::iconText() is the action text as Qt reads its mnemonics.
        QAction action(menuLabel(title, MenuLabelStyle::qtWidget));
        EXPECT_EQ(action.iconText(), expected) << title;
    }
}

} // namespace
} // namespace vendaro
