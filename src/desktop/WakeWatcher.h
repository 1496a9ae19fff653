#pragma once

#include "base/SystemLog.h"

#include <QDBusConnection>
#include <QObject>

#include <functional>

namespace vendaro {

// Calls onWake each time the machine has resumed from sleep: logind's PrepareForSleep(false)
// on the system bus. Only signals from the owner of org.freedesktop.login1 count.
//
// Lives on the main thread; onWake runs there. Without a system bus the agent runs on with
// no wake runs: start() writes one log line and nothing else happens. Without logind the
// signal simply never comes.
class WakeWatcher final : public QObject {
    Q_OBJECT
public:
    WakeWatcher(QDBusConnection systemBus, SystemLog& log, std::function<void()> onWake, QObject* parent = nullptr);

    // Subscribes to the signal; false (after the log line) when that is impossible.
    bool start();

private slots:
    void prepareForSleep(bool goingToSleep);

private:
    QDBusConnection bus_;
    SystemLog& log_;
    std::function<void()> onWake_;
};

} // namespace vendaro
