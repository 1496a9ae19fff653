#pragma once

#include "support/TempDir.h"

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace vendaro::test {

// A dbus-daemon of the test's own (no service activation, so nothing real is ever started),
// a connection to it for the code under test, and the python stand-ins of dbus_standins.py.
// Every process it starts dies with it, and with the test process should that crash.
class DBusTestBus {
public:
    DBusTestBus();
    ~DBusTestBus();
    DBusTestBus(const DBusTestBus&) = delete;
    DBusTestBus& operator=(const DBusTestBus&) = delete;

    // False when the daemon could not be started; the reason went to the test log.
    bool ok() const { return connection_.isConnected(); }
    QDBusConnection connection() const { return connection_; }
    const std::filesystem::path& folder() const { return temp_.path(); }
    // For a second connection, as another program on the bus has (a panel).
    const QString& address() const { return address_; }

    // Starts `dbus_standins.py <role> <extra>` and waits until it owns busName. Recorded calls
    // go to recordFile(role). Returns a handle for stopStandIn; the bus owns the process.
    QProcess* startStandIn(const QString& role, const QString& busName, const QStringList& extra = {});
    // Ends it and waits until its name has gone from the bus.
    void stopStandIn(QProcess* standIn, const QString& busName);
    std::filesystem::path recordFile(const QString& role) const;
    std::vector<nlohmann::json> records(const QString& role) const;

    // A blocking call to the stand-in that owns busName. Its reply comes after every message
    // the stand-in sent before; the events of those that were for us have run on return.
    void barrier(const QString& busName);
    // Calls a method of the stand-in's control object and waits for the reply.
    bool control(const QString& busName, const QString& method, const QVariantList& args);

private:
    TempDir temp_;
    std::unique_ptr<QProcess> daemon_;
    QString address_;
    QString connectionName_;
    QDBusConnection connection_{QString()};
    std::vector<std::unique_ptr<QProcess>> standIns_;
};

// Runs the event loop until condition holds or the time is up; returns the condition.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace vendaro::test
