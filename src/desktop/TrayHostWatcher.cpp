#include "desktop/TrayHostWatcher.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMetaObject>

namespace vendaro {

namespace {
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
} // namespace

TrayHostWatcher::TrayHostWatcher(QDBusConnection sessionBus, std::chrono::milliseconds patience,
                                 std::function<bool()> xembedTrayPresent, QObject* parent)
    : QObject(parent), bus_(std::move(sessionBus)), patience_(patience),
      xembedTrayPresent_(std::move(xembedTrayPresent)) {
    patienceTimer_.setSingleShot(true);
    connect(&patienceTimer_, &QTimer::timeout, this, [this] { finish(false); });
    trayPoll_.setInterval(kTrayPollInterval);
    connect(&trayPoll_, &QTimer::timeout, this, &TrayHostWatcher::lookForXEmbedTray);
}

TrayHostWatcher::~TrayHostWatcher() = default;

void TrayHostWatcher::start() {
    if (started_)
        return;
    started_ = true;
    if (!bus_.isConnected()) {
        // Queued, so that the caller has connected to ready() whichever way this goes.
        QMetaObject::invokeMethod(
            this, [this] { finish(false); }, Qt::QueuedConnection);
        return;
    }
    // Subscribe before asking, so that a host registering in between is not missed.
    bus_.connect(kWatcherService, kWatcherPath, kWatcherInterface, QStringLiteral("StatusNotifierHostRegistered"), this,
                 SLOT(onHostRegistered()));
    auto* names = new QDBusServiceWatcher(
        kWatcherService, bus_, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
        this);
    // A panel that starts may register its host before our signal match follows the new owner.
    connect(names, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        watcherPresent_ = true;
        askWatcher();
    });
    connect(names, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        watcherPresent_ = false;
        lookForXEmbedTray();
    });
    askWatcher();
    patienceTimer_.start(patience_);
    if (xembedTrayPresent_)
        trayPoll_.start();
}

void TrayHostWatcher::onHostRegistered() {
    finish(true);
}

void TrayHostWatcher::askWatcher() {
    if (done_)
        return;
    auto call = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        // No watcher yet (ServiceUnknown) or a broken one: keep waiting for the signal or the name.
        QDBusPendingReply<QDBusVariant> reply = *finished;
        if (!reply.isError() && reply.value().variant().toBool())
            return finish(true);
        const auto error = reply.isError() ? reply.error().type() : QDBusError::NoError;
        if (error == QDBusError::ServiceUnknown) {
            watcherPresent_ = false;
            lookForXEmbedTray();
        } else {
            watcherPresent_ = true;
        }
    });
}

void TrayHostWatcher::lookForXEmbedTray() {
    // A watcher on the bus will tell about its host; only a bus without one leaves the tray.
    if (done_ || watcherPresent_ != false || !xembedTrayPresent_)
        return;
    if (xembedTrayPresent_())
        finish(false);
}

void TrayHostWatcher::finish(bool hostRegistered) {
    if (done_)
        return;
    done_ = true;
    patienceTimer_.stop();
    trayPoll_.stop();
    emit ready(hostRegistered);
}

} // namespace vendaro
