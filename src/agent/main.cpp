// vendaro-backup: the tray agent. Wires the core (services, scheduler, status menu) to the Qt
// desktop layer and runs the event loop. Takes no arguments, except from the file manager:
// "vendaro-backup --import FILE" imports a client certificate (de.vendaro.Backup.Import.desktop)
// and then goes on as the agent, unless one runs already.

#include "agent/AppDelegate.h"
#include "agent/LaunchPlan.h"
#include "backup/BackupVerdicts.h"
#include "backup/RunHistory.h"
#include "backup/SyncService.h"
#include "base/BuildInfo.h"
#include "base/ProductIdentity.h"
#include "base/SerialQueue.h"
#include "base/XdgPaths.h"
#include "desktop/AppIcon.h"
#include "desktop/ConnectivityWatcher.h"
#include "desktop/DBusNotifier.h"
#include "desktop/FileViewer.h"
#include "desktop/GraphicalSession.h"
#include "desktop/IdentityImportDialogs.h"
#include "desktop/IdentityStoreWatcher.h"
#include "desktop/InstanceLock.h"
#include "desktop/QtDesktopShell.h"
#include "desktop/QtMainQueue.h"
#include "desktop/StatusIcon.h"
#include "desktop/TrayHostWatcher.h"
#include "desktop/TrayView.h"
#include "desktop/WakeWatcher.h"
#include "desktop/XEmbedTray.h"
#include "errors/AppError.h"
#include "errors/Error.h"
#include "platform/HttpClientFactory.h"
#include "platform/IdentityStore.h"
#include "platform/Syslog.h"
#include "reports/ReportService.h"
#include "ui/AboutText.h"
#include "ui/IdentityImportFlow.h"
#include "ui/StatusMenuController.h"

#include <QApplication>
#include <QDBusConnection>
#include <QLibraryInfo>
#include <QSystemTrayIcon>
#include <QTranslator>
#include <clocale>
#include <cstdio>
#include <memory>

using namespace vendaro;

namespace {

AboutInfo aboutInfo() {
    return AboutInfo{.version = buildInfo::version,
                     .build = buildInfo::buildNumber,
                     .serverURL = Url(buildInfo::serverURL),
                     .notice = std::string(buildInfo::copyrightNotice),
                     .noticeReferenceDate = aboutReferenceDate()};
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, ""); // system error texts in the user's language

    if (!graphicalSessionAvailable()) {
        std::fputs(kNoGraphicalSessionMessage, stderr);
        return 1;
    }
    Syslog log;

    InstanceLock instance;
    const auto state = instance.tryAcquire();
    const bool anotherRuns = state && state.value() == InstanceLock::State::heldByAnother;
    const LaunchPlan plan = planLaunch(std::vector<std::string>(argv + 1, argv + argc), anotherRuns);
    if (plan.then == LaunchPlan::Then::end && !plan.importFile) {
        log.write(std::string(kLogPrefix) + "another instance is running, this one ends");
        return 0;
    }
    // Without the lock file the agent still runs: refusing would leave the office without
    // backups over something nobody sees.
    if (!state)
        log.write(kLogPrefix + ("single-instance lock unavailable: " + debugDescription(state.error())));

    QApplication app(argc, argv);
    QApplication::setApplicationName(kProductName);
    QApplication::setDesktopFileName(kProgramIdentifier);
    // A tray agent has no window: closing a dialog must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Qt's own words in the folder chooser and the alerts ("Abbrechen", "Ordner:") are German
    // like the rest, whatever the session's language.
    QTranslator qtWords;
    if (qtWords.load("qtbase_de", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtWords);

    if (plan.importFile) {
        IdentityImportFlow flow(identityImportDialogs(identityStoreFolder(), homeDirectory(), {}));
        const bool usable = flow.importFile(*plan.importFile);
        if (plan.then == LaunchPlan::Then::end || !usable)
            return usable ? 0 : 1;
    }

    QtMainQueue mainQueue;
    SystemClock clock;
    auto client = makeHttpClient(builtInServerOptions(buildInfo::serverURL, buildInfo::extraTrustAnchor));
    Settings& settings = Settings::shared(log);

    SyncService syncService(settings, *client, mainQueue, std::make_unique<SerialQueue>(SyncService::kWorkQueueLabel),
                            log, clock);
    syncService.setVerdicts(BackupVerdicts::shared());
    syncService.setRunHistory(RunHistory::shared());
    ReportService reportService(settings, *client, mainQueue,
                                std::make_unique<SerialQueue>(ReportService::kWorkQueueLabel), log, clock);

    QDBusConnection sessionBus = QDBusConnection::sessionBus();
    FileViewer fileViewer(sessionBus);

    std::unique_ptr<StatusMenuController> controller;
    // The import from the menu; the file chooser starts in the Downloads folder, where a
    // certificate sent by mail usually lands.
    auto importFlow = std::make_unique<IdentityImportFlow>(
        identityImportDialogs(identityStoreFolder(), downloadsFolder(homeDirectory(), configHome()), [&controller] {
            if (controller)
                controller->startSync(SyncTrigger::manual);
        }));
    const std::string currentDesktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString();
    TrayView view(menuLayout(), {.iconFor =
                                     [&view, &currentDesktop](StatusIconKind kind) {
                                         const bool byName = view.route() == TrayView::Route::statusNotifierItem ||
                                                             view.route() == TrayView::Route::ownStatusNotifierItem;
                                         return statusIcon(kind, byName, currentDesktop);
                                     },
                                 .onCommand =
                                     [&](MenuItemId item) {
                                         // The import needs the dialogs of this layer; the controller knows none.
                                         if (item == MenuItemId::importIdentity)
                                             return importFlow->run();
                                         controller->perform(item);
                                     },
                                 .onAboutToShow = [&] { controller->refresh(); }});
    DBusNotifier notifier(
        sessionBus, log,
        [&view](const QString& title, const QString& body, const std::optional<std::filesystem::path>&) {
            // A StatusNotifierItem panel shows the balloon's icon in place of the status icon for
            // as long as the balloon lasts: the current one, which the controller has brought to
            // the outcome's before it posts.
            // No QSystemTrayIcon on Wayland (our own item): its balloon would go to the same
            // notification service that has just failed.
            if (QSystemTrayIcon* tray = view.trayIcon())
                tray->showMessage(title, body, tray->icon());
        },
        notificationAppIcon(QApplication::applicationDirPath().toStdString(), runtimeDirectory()));
    QtDesktopShell shell({.open = [&fileViewer](const std::filesystem::path& path) { fileViewer.open(path); },
                          .reveal = [&fileViewer](const std::filesystem::path& path) { fileViewer.reveal(path); }},
                         normalIcon());
    LaunchAgent launchAgent;
    SyncScheduler scheduler(mainQueue);
    WakeWatcher wake(QDBusConnection::systemBus(), log, [&scheduler] { scheduler.didWake(); });
    // A run that failed for want of the network is tried again once NetworkManager has it back.
    scheduler.setNetworkFailureCheck([&controller] { return controller && controller->lastRunFailedForNetwork(); });
    ConnectivityWatcher network(QDBusConnection::systemBus(),
                                [&scheduler](bool full) { scheduler.connectivityChanged(full); });

    // The icon waits for the panel: an agent started at login is often up before it.
    TrayHostWatcher trayHost(sessionBus, kTrayHostPatience, xembedTrayProbe());
    QObject::connect(&trayHost, &TrayHostWatcher::ready, &view, [&view, &notifier](bool hostRegistered) {
        view.showIcon(hostRegistered);
        if (QSystemTrayIcon* tray = view.trayIcon())
            QObject::connect(tray, &QSystemTrayIcon::messageClicked, &notifier, &DBusNotifier::legacyMessageClicked);
    });

    // A certificate imported elsewhere (the command, the file manager while this agent runs)
    // is used at once when the last run missed one.
    IdentityStoreWatcher identityStore(identityStoreFolder(), dataHome(), IdentityStoreWatcher::kSettleTime, [&] {
        if (controller)
            controller->identityStoreChanged();
    });

    AppDelegate delegate({.settings = settings,
                          .notifier = notifier,
                          .shell = shell,
                          .launchAgent = launchAgent,
                          .scheduler = scheduler,
                          .createStatusMenu = [&]() -> SyncScheduler::SyncEntry {
                              controller = std::make_unique<StatusMenuController>(StatusMenuController::Parts{
                                  .settings = settings,
                                  .syncService = syncService,
                                  .reportService = reportService,
                                  .notifier = notifier,
                                  .shell = shell,
                                  .view = view,
                                  .launchAgent = launchAgent,
                                  .clock = clock,
                                  .home = homeDirectory(),
                                  .about = aboutInfo(),
                                  .verdicts = &BackupVerdicts::shared(),
                                  .runs = &RunHistory::shared(),
                                  .certificate = [&clock] {
                                      return clientCertificate(loadIdentityCandidates(identityStoreFolder()),
                                                               clock.now());
                                  }});
                              trayHost.start();
                              return [&controller](SyncTrigger trigger) { controller->startSync(trigger); };
                          },
                          .observeWake =
                              [&wake, &network] {
                                  wake.start();
                                  network.start();
                              }});
    mainQueue.post([&delegate] { delegate.applicationDidFinishLaunching(); });

    const int status = QApplication::exec();
    // The services' threads end with them, a wait for another process's folder lock at once;
    // nothing else needs tearing down.
    return status;
}
