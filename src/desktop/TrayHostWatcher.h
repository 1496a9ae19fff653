#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace vendaro {

// How long the agent waits at most for a StatusNotifierItem host before it settles for the
// XEmbed tray.
inline constexpr std::chrono::milliseconds kTrayHostPatience{30'000};
// How often the XEmbed tray's selection is looked at while there is neither host nor tray.
inline constexpr std::chrono::milliseconds kTrayPollInterval{250};

// Says when the tray icon may be created.
//
// Qt chooses the tray route once per process: the first QSystemTrayIcon (and also the first
// QSystemTrayIcon::isSystemTrayAvailable() call) asks org.kde.StatusNotifierWatcher whether a
// host is registered, caches the answer, and without one uses the XEmbed tray for the rest of
// the run. An agent started at login may be up before the panel, so the icon must not be
// created until a host is there. This watcher follows the watcher's name on the bus
// (NameOwnerChanged) and its StatusNotifierHostRegistered signal, and reads its
// IsStatusNotifierHostRegistered property whenever the name gets an owner.
//
// ready() is emitted exactly once: with true as soon as a host is registered, with false when
// none came within the patience or there is no session bus, and with false at once when no
// watcher is on the bus but an XEmbed tray is (its selection has an owner: tint2 and other
// panels without a StatusNotifierItem host run no watcher, so waiting would only delay the
// icon). While neither is there, both are watched: the watcher on the bus, the tray selection
// by a look every kTrayPollInterval. After false the icon goes to the
// XEmbed tray (Qt picks it by itself) and stays there even if a host turns up later: Qt cannot
// switch routes within a process. A panel that restarts while the icon is on the
// StatusNotifierItem route needs nothing from here: Qt registers the item again whenever the
// watcher's name gets a new owner, and so does our own item (Wayland), for which false only
// ends the wait.
//
// Never calls QSystemTrayIcon itself, since any such call would fix the route early. Main
// thread only.
class TrayHostWatcher final : public QObject {
    Q_OBJECT
public:
    // xembedTrayPresent: whether an XEmbed tray is there now (xembedTrayProbe()); none: never.
    explicit TrayHostWatcher(QDBusConnection sessionBus, std::chrono::milliseconds patience = kTrayHostPatience,
                             std::function<bool()> xembedTrayPresent = {}, QObject* parent = nullptr);
    ~TrayHostWatcher() override;

    // Starts watching; ready() follows later, never from within this call.
    void start();
    bool isDone() const { return done_; }

signals:
    void ready(bool hostRegistered);

private slots:
    void onHostRegistered();

private:
    void askWatcher();
    void lookForXEmbedTray();
    void finish(bool hostRegistered);

    QDBusConnection bus_;
    std::chrono::milliseconds patience_;
    std::function<bool()> xembedTrayPresent_;
    QTimer patienceTimer_;
    QTimer trayPoll_;
    // Whether org.kde.StatusNotifierWatcher has an owner; none until the first answer.
    std::optional<bool> watcherPresent_;
    bool started_ = false;
    bool done_ = false;
};

} // namespace vendaro
