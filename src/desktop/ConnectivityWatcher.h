#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace vendaro {

// Reports NetworkManager's connectivity: onChange(full) once its current value is known and
// again each time it changes (full: NM_CONNECTIVITY_FULL, everything else is less). Only
// signals from the owner of org.freedesktop.NetworkManager count.
//
// Lives on the main thread; onChange runs there. Without a system bus or without
// NetworkManager nothing is ever reported, and the agent runs as before.
class ConnectivityWatcher final : public QObject {
    Q_OBJECT
public:
    ConnectivityWatcher(QDBusConnection systemBus, std::function<void(bool full)> onChange, QObject* parent = nullptr);

    // Subscribes and asks for the current value; false when the bus is not there.
    bool start();

private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void report(const QVariant& connectivity);

    QDBusConnection bus_;
    std::function<void(bool)> onChange_;
};

} // namespace vendaro
