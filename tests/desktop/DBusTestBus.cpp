#include "DBusTestBus.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

namespace vendaro::test {

namespace {

// No <servicedir>: a name nobody owns stays unowned instead of starting the real service.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@FOLDER@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Builds the process but does not start it. Both bus variables point at busAddress, so even a
// system-bus lookup lands on the test daemon. For the daemon itself, busAddress is a path that
// does not exist.
std::unique_ptr<QProcess> makeChild(const QString& program, const QStringList& args, const QString& busAddress) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(args);
    // The child never learns of a real bus, whatever the developer's session has.
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", busAddress);
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    process->setProcessEnvironment(environment);
    // Dies with the test process even when that one crashes.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    return process;
}

// Sends SIGTERM and waits up to 5 s. If the process is still running, it sends SIGKILL and waits
// up to 5 s more. It returns at once for a process that has already stopped.
void endProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

DBusTestBus::DBusTestBus() {
    std::string config = kConfig;
    // Replaces the 8-character placeholder "@FOLDER@" so the daemon's socket lives inside this
    // bus's own temporary folder.
    config.replace(config.find("@FOLDER@"), 8, temp_.path().string());
    const auto configFile = temp_.path() / "bus.conf";
    writeFile(configFile, config);

    // --print-address makes the first stdout line the address. --nofork keeps the daemon as this
    // child, so endProcess can stop it.
    daemon_ = makeChild(QStringLiteral(VENDARO_DBUS_DAEMON),
                        {"--config-file=" + QString::fromStdString(configFile.string()), "--print-address", "--nofork"},
                        QStringLiteral("unix:path=/nonexistent/vendaro-tests"));
    // stderr goes to the test output, while stdout stays readable for the address line.
    daemon_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_->start(QIODevice::ReadOnly);
    if (!daemon_->waitForStarted(5000)) {
        ADD_FAILURE() << "dbus-daemon did not start: " << daemon_->errorString().toStdString();
        return;
    }
    // Waits until a whole line is buffered, or until a 5 s wait brings nothing. In the latter case
    // readLine yields an empty string, which is caught below.
    while (!daemon_->canReadLine() && daemon_->waitForReadyRead(5000)) {
    }
    address_ = QString::fromUtf8(daemon_->readLine()).trimmed();
    if (address_.isEmpty()) {
        ADD_FAILURE() << "dbus-daemon printed no address";
        return;
    }
    // Each instance needs its own connection name, because connectToBus with a name already in use
    // returns that existing connection. Test cases can hold two buses at once.
    static int counter = 0;
    connectionName_ = QStringLiteral("vendaro-test-bus-%1").arg(++counter);
    connection_ = QDBusConnection::connectToBus(address_, connectionName_);
    if (!connection_.isConnected())
        ADD_FAILURE() << "cannot connect to the test bus: " << connection_.lastError().message().toStdString();
}

// connectionName_ stays empty when the constructor failed before connecting.
DBusTestBus::~DBusTestBus() {
    if (!connectionName_.isEmpty())
        QDBusConnection::disconnectFromBus(connectionName_);
    for (auto& standIn : standIns_)
        endProcess(*standIn);
    if (daemon_)
        endProcess(*daemon_);
}

// Runs the Python interpreter with the script path, the role, the bus address and the record file,
// then the extra arguments.
QProcess* DBusTestBus::startStandIn(const QString& role, const QString& busName, const QStringList& extra) {
    QStringList args{QStringLiteral(VENDARO_DBUS_STANDINS),
                     role,
                     "--address",
                     address_,
                     "--record",
                     QString::fromStdString(recordFile(role).string())};
    args << extra;
    auto process = makeChild(QStringLiteral(VENDARO_DBUS_PYTHON), args, address_);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start();
    QProcess* handle = process.get();
    standIns_.push_back(std::move(process));
    // Fails as soon as the process exits, and succeeds once busName has an owner.
    const bool owned = waitUntil([&] {
        return handle->state() != QProcess::NotRunning && connection_.interface()->isServiceRegistered(busName).value();
    });
    if (!owned)
        ADD_FAILURE() << "stand-in " << role.toStdString() << " did not take " << busName.toStdString();
    return handle;
}

// The QProcess stays in standIns_. The destructor's endProcess then finds it NotRunning and
// returns.
void DBusTestBus::stopStandIn(QProcess* standIn, const QString& busName) {
    endProcess(*standIn);
    if (!waitUntil([&] { return !connection_.interface()->isServiceRegistered(busName).value(); }))
        ADD_FAILURE() << busName.toStdString() << " still owned";
}

std::filesystem::path DBusTestBus::recordFile(const QString& role) const {
    return temp_.path() / (role.toStdString() + ".jsonl");
}

// A text of "a\nb" yields only the record "a"; the unterminated "b" waits for the next call.
std::vector<nlohmann::json> DBusTestBus::records(const QString& role) const {
    std::vector<nlohmann::json> result;
    const std::string text = readFile(recordFile(role));
    // Only whole lines: the stand-in may be writing the next one right now.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    return result;
}

// Calls the /control object on interface de.vendaro.Test.Control, blocking up to 5 s. An error
// reply becomes a test failure and returns false.
bool DBusTestBus::control(const QString& busName, const QString& method, const QVariantList& args) {
    auto call = QDBusMessage::createMethodCall(busName, "/control", "de.vendaro.Test.Control", method);
    call.setArguments(args);
    const auto reply = connection_.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        ADD_FAILURE() << method.toStdString() << ": " << reply.errorMessage().toStdString();
        return false;
    }
    return true;
}

void DBusTestBus::barrier(const QString& busName) {
    control(busName, "Ping", {});
    // Replies and signals reach the main thread as events, deleteLater adds a round more.
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Checks the condition before each round. Each round processes events for up to 20 ms, then sleeps
// 5 ms. With the 10 s default, a condition that never holds returns false just over 10 s after the
// start.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

} // namespace vendaro::test
