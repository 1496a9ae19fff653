#include "desktop/MenuLabel.h"

namespace vendaro {

QString menuLabel(const std::string& title, MenuLabelStyle style) {
    QString text = QString::fromStdString(title);
    switch (style) {
    case MenuLabelStyle::qtWidget:
        text.replace(u'&', QStringLiteral("&&"));
        break;
    case MenuLabelStyle::qtDBusMenu: {
        text.replace(u'_', QStringLiteral("__"));
        // Qt rewrites only the first "&" (as "_"), so doubling that one gives "_&": the panel
        // reads a literal "&" (its mnemonic). Any later "&" passes through as a literal.
        const qsizetype first = text.indexOf(u'&');
        if (first >= 0)
            text.insert(first, u'&');
        break;
    }
    }
    return text;
}

} // namespace vendaro
