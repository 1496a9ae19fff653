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

// What a GTK panel shows for a dbusmenu label: "__" is "_", a single "_" marks a mnemonic.
QString shownByPanel(const QString& label) {
    QString shown;
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] == u'_') {
            if (i + 1 < label.size() && label[i + 1] == u'_')
                shown += u'_', ++i;
            continue;
        }
        shown += label[i];
    }
    return shown;
}

const std::string kTitles[] = {
    "Backups: ~/Downloads/vendaro_backup",
    "Berichte: ~/Sales & Reports",
    "⚠︎ Berichte: R&D_2024 & more__x",
    "&",
    "_",
    "ends with &",
    "&& __ &_ _&",
    "Jetzt synchronisieren",
};

// Each title must read unchanged both where the panel draws the exported menu and where Qt
// draws the menu itself.
TEST(MenuLabel, EveryTitleReadsUnchangedOnBothRoutes) {
    for (const std::string& title : kTitles) {
        const QString expected = QString::fromStdString(title);
        EXPECT_EQ(shownByPanel(exportedByQt(menuLabel(title, MenuLabelStyle::qtDBusMenu))), expected) << title;
        // QAction::iconText() is the action text as Qt reads its mnemonics.
        QAction action(menuLabel(title, MenuLabelStyle::qtWidget));
        EXPECT_EQ(action.iconText(), expected) << title;
    }
}

} // namespace
} // namespace vendaro
