// The peer of the idle benchmark: the least a tray agent can be, a QSystemTrayIcon with a
// QMenu of a few entries, built with the same compiler, flags and Qt as vendaro-backup.
//
// Built a second time with MINIMAL_TRAY_WITH_LIBRARIES: the same program that also starts
// libcurl (as every HTTPS client does once) and formats one German relative date with ICU,
// as the menu does. What that costs is the floor of any agent that transfers in its own
// process and shows its dates through ICU.

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#ifdef MINIMAL_TRAY_WITH_LIBRARIES
#include <curl/curl.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include <ctime>
#include <memory>
#endif

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QMenu menu;
    QString first = QString::fromUtf8("Letztes Backup");
#ifdef MINIMAL_TRAY_WITH_LIBRARIES
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMediumRelative, icu::DateFormat::kShort, icu::Locale("de_DE")));
    icu::UnicodeString date;
    std::string text;
    if (format)
        format->format(static_cast<UDate>(std::time(nullptr)) * 1000.0, date);
    first += QString::fromStdString(": " + date.toUTF8String(text));
#endif
    menu.addAction(first);
    for (const char* title : {"Letzter Bericht", "Letzte Prüfung", "Jetzt synchronisieren"})
        menu.addAction(QString::fromUtf8(title));
    menu.addSeparator();
    menu.addAction("Beenden", &app, &QApplication::quit);
    QPixmap pixmap(18, 18);
    pixmap.fill(Qt::black);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setContextMenu(&menu);
    tray.setToolTip("Minimal");
    tray.show();
    return QApplication::exec();
}
