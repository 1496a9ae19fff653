#pragma once

#include <QIcon>
#include <QPoint>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>

namespace vendaro {

inline constexpr std::chrono::milliseconds kXEmbedRedockInterval{1000};

// A status icon docked into the XEmbed tray of the X screen (the system tray protocol:
// _NET_SYSTEM_TRAY_S<screen> and SYSTEM_TRAY_REQUEST_DOCK), for when QSystemTrayIcon would
// take the StatusNotifierItem route although no host shows it: Qt 6.8 chooses that route as
// soon as a StatusNotifierWatcher is on the bus, where Qt 6.4 asked for a registered host.
//
// The widget is the icon: the tray reparents it into the panel and sizes it. A click with
// any button reports where it happened; the owner opens the menu there. Like Qt's own XEmbed
// icon it waits for a tray that is not there yet and docks again into a restarted one: the
// selection's owner is looked at every kXEmbedRedockInterval.
//
// Main thread only, X11 (xcb) only.
class XEmbedTrayIcon final : public QWidget {
    Q_OBJECT
public:
    XEmbedTrayIcon();
    ~XEmbedTrayIcon() override;

    void setIcon(const QIcon& icon);

    // Docks the icon now if there is a tray, and whenever one appears from now on.
    void start();
    bool isDocked() const { return dockedTo_ != 0; }

signals:
    void clicked(Qt::MouseButton button, QPoint globalPosition);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Asks the tray that owns the selection of the application's screen to take the icon,
    // unless it has it already.
    void dockIfTrayChanged();

    QIcon icon_;
    QTimer poll_;
    std::uint32_t dockedTo_ = 0; // the tray window, none while undocked
};

} // namespace vendaro
