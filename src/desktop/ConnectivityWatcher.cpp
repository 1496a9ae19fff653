/*
 * Follows NetworkManager's Connectivity property on the system bus. start subscribes to its
 * PropertiesChanged signal and then asks for the current value asynchronously. Both paths pass the
 * value through report, which turns it into one boolean for the callback. Values that do not
 * convert to an unsigned number are dropped without a call.
 */
#include "desktop/ConnectivityWatcher.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace vendaro {

namespace {
constexpr auto kService = "org.freedesktop.NetworkManager";
constexpr auto kPath = "/org/freedesktop/NetworkManager";
constexpr auto kProperties = "org.freedesktop.DBus.Properties";
constexpr auto kConnectivity = "Connectivity";
constexpr unsigned kFull = 4; // NM_CONNECTIVITY_FULL
} // namespace

ConnectivityWatcher::ConnectivityWatcher(QDBusConnection systemBus, std::function<void(bool full)> onChange,
                                         QObject* parent)
    : QObject(parent), bus_(std::move(systemBus)), onChange_(std::move(onChange)) {}

bool ConnectivityWatcher::start() {
    // Naming the service makes QtDBus follow its owner and drop the same signal sent by anyone else.
    if (!bus_.isConnected() || !bus_.connect(kService, kPath, kProperties, "PropertiesChanged", this,
                                             SLOT(propertiesChanged(QString, QVariantMap, QStringList))))
        return false;
    // The query goes out only after the subscription is in place, so no change made after it is
    // sent goes unseen.
    auto call = QDBusMessage::createMethodCall(kService, kPath, kProperties, "Get");
    call << QString(kService) << QString(kConnectivity);
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* watcher) {
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        if (!reply.isError()) // no NetworkManager: nothing to report
            report(reply.value().variant());
        // The watcher is a child of this object; deleting it after its reply keeps finished
        // watchers from staying until this object is destroyed.
        watcher->deleteLater();
    });
    return true;
}

void ConnectivityWatcher::propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
    // The interface checked is NetworkManager's own, which has the same name as the service;
    // changes to other interfaces on the same path are ignored.
    if (interface == QLatin1String(kService) && changed.contains(kConnectivity))
        report(changed.value(kConnectivity));
}

void ConnectivityWatcher::report(const QVariant& connectivity) {
    bool ok = false;
    const unsigned value = connectivity.toUInt(&ok);
    // Example: 4 gives true; 1, 2 or 3 give false.
    if (ok && onChange_)
        onChange_(value == kFull);
}

} // namespace vendaro
