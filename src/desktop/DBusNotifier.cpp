#include "desktop/DBusNotifier.h"

#include "base/ProductIdentity.h"
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

namespace vendaro {

namespace {

constexpr auto kService = "org.freedesktop.Notifications";
constexpr auto kPath = "/org/freedesktop/Notifications";
constexpr auto kInterface = "org.freedesktop.Notifications";

constexpr auto kAppName = kProductName;
constexpr auto kDesktopEntry = kProgramIdentifier;
constexpr auto kSoundName = "message-new-instant";

constexpr auto kDefaultAction = "default";
// The one action: servers that draw the default action as a button (xfce4-notifyd) label it
// so, the others run it on a click on the notification. A second button doing the same would
// stand beside it on the first kind.
constexpr auto kDefaultLabel = "Im Ordner zeigen";

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace

DBusNotifier::DBusNotifier(QDBusConnection sessionBus, SystemLog& log, LegacyPresenter legacy, QString appIcon,
                           QObject* parent)
    : QObject(parent), bus_(std::move(sessionBus)), log_(log), legacy_(std::move(legacy)),
      appIcon_(std::move(appIcon)) {}

DBusNotifier::~DBusNotifier() = default;

void DBusNotifier::setUp() {
    if (setUpDone_)
        return;
    setUpDone_ = true;

    if (!bus_.isConnected()) {
        // No bus, no server ever: every notification goes to the fallback.
        logFailure("notification authorization failed: ", bus_.lastError());
        for (const auto& message : std::exchange(waiting_, {}))
            showLegacy(message);
        return;
    }

    // Naming the service makes QtDBus deliver these signals only from its current owner:
    // other clients' notifications share the same ids.
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(notificationClosed(uint, uint)));
    auto* watcher = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) { serverOwnerChanged(newOwner); });

    askCapabilities(true);
}

void DBusNotifier::post(const std::string& title, const std::string& body,
                        const std::optional<std::filesystem::path>& file) {
    Message message{fromUtf8(title), fromUtf8(body), file};
    if (setUpDone_ && !bus_.isConnected())
        return showLegacy(message);
    if (capabilities_)
        return sendNotify(message, *capabilities_);
    waiting_.push_back(std::move(message));
    if (setUpDone_ && !askingCapabilities_)
        askCapabilities(false);
}

void DBusNotifier::setOnActivate(ActivateHandler handler) {
    onActivate_ = std::move(handler);
}

void DBusNotifier::legacyMessageClicked() {
    if (onActivate_)
        onActivate_(lastLegacyFile_);
}

void DBusNotifier::askCapabilities(bool atSetUp) {
    askingCapabilities_ = true;
    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, atSetUp](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        askingCapabilities_ = false;
        // The server changed while the question was out: this answer is of the one before.
        if (std::exchange(askAgain_, false))
            return askCapabilities(false);
        QDBusPendingReply<QStringList> reply = *finished;
        auto waiting = std::exchange(waiting_, {});
        if (reply.isError()) {
            // No server that answers (none running yet, none to start): these go to the
            // balloon; the next notification, or a server appearing, asks again.
            if (atSetUp || !waiting.empty())
                logFailure(atSetUp ? "notification authorization failed: " : "notification failed: ", reply.error());
            for (const auto& message : waiting)
                showLegacy(message);
            return;
        }
        capabilities_ = reply.value();
        for (const auto& message : waiting)
            sendNotify(message, *capabilities_);
    });
}

void DBusNotifier::sendNotify(const Message& message, const QStringList& capabilities) {
    // Only a notification with a file has something to show. Without one, a server that draws
    // the default action as a button would offer a button that does nothing.
    QStringList actions;
    if (message.file)
        actions << kDefaultAction << kDefaultLabel;

    QVariantMap hints{{"desktop-entry", QString(kDesktopEntry)}};
    if (capabilities.contains("sound"))
        hints.insert("sound-name", QString(kSoundName));

    // A server with body markup would read "<" and "&" in a file name as markup.
    const QString body = capabilities.contains("body-markup") ? message.body.toHtmlEscaped() : message.body;

    auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    call << QString(kAppName) << uint(0) << appIcon_ << message.title << body << actions << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, message](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        QDBusPendingReply<uint> reply = *finished;
        if (reply.isError()) {
            logFailure("notification failed: ", reply.error());
            const auto type = reply.error().type();
            if (type != QDBusError::NoReply && type != QDBusError::Timeout && type != QDBusError::TimedOut)
                showLegacy(message);
            return;
        }
        shown_[reply.value()] = message.file;
    });
}

void DBusNotifier::showLegacy(const Message& message) {
    lastLegacyFile_ = message.file;
    if (legacy_)
        legacy_(message.title, message.body, message.file);
}

void DBusNotifier::actionInvoked(uint id, const QString& actionKey) {
    if (actionKey != kDefaultAction)
        return;
    const auto entry = shown_.find(id);
    if (entry == shown_.end())
        return;
    // Copy: the handler may post, and a post may change the table.
    const auto file = entry->second;
    if (onActivate_)
        onActivate_(file);
}

void DBusNotifier::notificationClosed(uint id, uint reason) {
    // 1: expired, 2: dismissed by the user, 3: closed by a call, 4: undefined. Only a dismissal
    // or a close says the notification is gone from the desktop's history too; the others are
    // kept like an expired one.
    constexpr uint kDismissed = 2;
    constexpr uint kClosedByCall = 3;
    if (!shown_.contains(id))
        return;
    std::erase(expired_, id);
    if (reason == kDismissed || reason == kClosedByCall) {
        shown_.erase(id);
        return;
    }
    expired_.push_back(id);
    if (expired_.size() > kKeptExpired) {
        shown_.erase(expired_.front());
        expired_.pop_front();
    }
}

void DBusNotifier::serverChanged() {
    capabilities_.reset();
    shown_.clear();
    expired_.clear();
}

void DBusNotifier::serverOwnerChanged(const QString& newOwner) {
    serverChanged();
    // A server that has just started is asked at once, so that the next notification goes
    // straight to it with everything it supports.
    if (askingCapabilities_)
        askAgain_ = true;
    else if (!newOwner.isEmpty())
        askCapabilities(false);
}

void DBusNotifier::logFailure(const char* prefix, const QDBusError& error) {
    QString text = error.message();
    if (text.isEmpty())
        text = error.name();
    if (text.isEmpty())
        text = QStringLiteral("D-Bus not available");
    log_.write(kLogPrefix + (prefix + text.toStdString()));
}

} // namespace vendaro
