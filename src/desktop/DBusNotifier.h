#pragma once

#include "base/ProductIdentity.h"
#include "base/SystemLog.h"
#include "ui/Notifier.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

class QDBusError;

namespace vendaro {

// Desktop notifications through the notification server on the session bus
// (org.freedesktop.Notifications), with the tray's own balloon as the fallback.
//
// A notification with a file offers the "default" action labelled "Im Ordner zeigen": a click
// on the notification where the server supports that, a button where the server draws the
// default action as one (xfce4-notifyd). It hands the notification's file to onActivate; a
// notification without a file offers no action (an ActionInvoked for it gives none). The file is looked up by the id
// the server gave the notification. The entry goes when the user dismissed the notification or it was closed by a
// call; a notification that expired stays usable, since a server may keep it in its history (Plasma does) and send
// its action later: the most recent kKeptExpired of those are kept. All entries go when the server changes (a
// restarted server starts its ids again).
//
// The server's capabilities are asked once per server instance: again as soon as a server
// appears on the bus (NameOwnerChanged: a notification service may start after the agent, at
// login often does), and for every notification while none has answered. Posts made while the
// question is open wait for the answer, in order.
//
// Failures: a server that cannot be reached at setUp is logged as
// "Halvora: notification authorization failed: <error>". A notification that finds no server
// (none answers the question, the server refuses it, or it is gone meanwhile) is logged as
// "Halvora: notification failed: <error>" and shown through the fallback instead, so that a
// run's result is not lost; only when the call timed out is it left at the log line, since the
// server may have shown it after all. The fallback is per notification: the next one tries the
// server again.
//
// The fallback is the presenter given at construction; the agent binds it to
// QSystemTrayIcon::showMessage and connects the tray's messageClicked to
// legacyMessageClicked(). The balloon cannot tell which message was clicked, so a click
// hands on the file of the most recent balloon.
//
// Main thread only: setUp, post, the handler and the D-Bus replies all run there. Nothing
// blocks: every call to the server is asynchronous.
class DBusNotifier final : public QObject, public Notifier {
    Q_OBJECT
public:
    using LegacyPresenter = std::function<void(const QString& title, const QString& body,
                                               const std::optional<std::filesystem::path>& file)>;

    // appIcon: the program's icon as the server gets it, an icon name or an absolute file path
    // (see notificationAppIcon()).
    DBusNotifier(QDBusConnection sessionBus, SystemLog& log, LegacyPresenter legacy,
                 QString appIcon = QString::fromUtf8(kProgramIdentifier), QObject* parent = nullptr);
    ~DBusNotifier() override;

    // How many expired notifications keep their file for a later action from the server's history.
    static constexpr std::size_t kKeptExpired = 32;

    void setUp() override;
    void post(const std::string& title, const std::string& body,
              const std::optional<std::filesystem::path>& file) override;
    void setOnActivate(ActivateHandler handler) override;

    // A click on the fallback's balloon.
    void legacyMessageClicked();

private slots:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    struct Message {
        QString title;
        QString body;
        std::optional<std::filesystem::path> file;
    };

    void askCapabilities(bool atSetUp);
    void serverOwnerChanged(const QString& newOwner);
    void sendNotify(const Message& message, const QStringList& capabilities);
    void showLegacy(const Message& message);
    void serverChanged();
    void logFailure(const char* prefix, const QDBusError& error);

    QDBusConnection bus_;
    SystemLog& log_;
    LegacyPresenter legacy_;
    ActivateHandler onActivate_;

    QString appIcon_;
    bool setUpDone_ = false;
    // The current server's capabilities; none until it has answered.
    std::optional<QStringList> capabilities_;
    bool askingCapabilities_ = false;
    bool askAgain_ = false; // the server changed while the question was out
    std::vector<Message> waiting_;
    // Notifications the server shows: id -> file.
    std::unordered_map<uint, std::optional<std::filesystem::path>> shown_;
    // Ids of shown_ whose popup expired, oldest first.
    std::deque<uint> expired_;
    std::optional<std::filesystem::path> lastLegacyFile_;
};

} // namespace vendaro
