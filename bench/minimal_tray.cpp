// The peer of the idle benchmark: the least a tray agent can be, a QSystemTrayIcon with a
// QMenu of a few entries, built with the same compiler, flags and Qt as vendaro-backup.

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QMenu menu;
    for (const char* title : {"Letztes Backup", "Letzter Bericht", "Letzte Prüfung", "Jetzt synchronisieren"})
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
