/*
 * Subscribes to logind's PrepareForSleep signal on the system bus and calls onWake when it reports
 * a resume. A failed subscription is logged once, with the bus's reason.
 */
#include "desktop/WakeWatcher.h"

#include "base/ProductIdentity.h"
#include <QDBusError>
#include <string>

namespace vendaro {

namespace {
constexpr auto kService = "org.freedesktop.login1";
constexpr auto kPath = "/org/freedesktop/login1";
constexpr auto kInterface = "org.freedesktop.login1.Manager";
} // namespace

WakeWatcher::WakeWatcher(QDBusConnection systemBus, SystemLog& log, std::function<void()> onWake, QObject* parent)
    : QObject(parent), bus_(std::move(systemBus)), log_(log), onWake_(std::move(onWake)) {}

bool WakeWatcher::start() {
    // Naming the service makes QtDBus follow its owner and drop the same signal sent by anyone else.
    if (bus_.isConnected() &&
        bus_.connect(kService, kPath, kInterface, "PrepareForSleep", this, SLOT(prepareForSleep(bool))))
        return true;
    // Reached when the bus is not connected or connect() failed. A bus that never connected may
    // leave no error message, hence the fallback text.
    QString reason = bus_.lastError().message();
    if (reason.isEmpty())
        reason = QStringLiteral("system bus not available");
    log_.write(kLogPrefix + std::string("wake notifications unavailable: ") + reason.toStdString());
    return false;
}

void WakeWatcher::prepareForSleep(bool goingToSleep) {
    // PrepareForSleep(true) arrives before suspend and is ignored. Only false, sent after resume,
    // calls onWake, and an empty callback is skipped.
    if (!goingToSleep && onWake_)
        onWake_();
}

} // namespace vendaro
