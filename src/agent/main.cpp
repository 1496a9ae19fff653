// vendaro-backup: the tray agent. Wires the core (services, scheduler, status menu) to the Qt
// desktop layer and runs the event loop. Takes no arguments, except from the file manager:
// "vendaro-backup --import FILE" imports a client certificate (de.vendaro.Backup.Import.desktop)
// and then goes on as the agent, unless one runs already.

#include "agent/AppDelegate.h"
#include "backup/BackupVerdicts.h"
#include "backup/RunHistory.h"
#include "backup/SyncService.h"
#include "base/BuildInfo.h"
#include "base/ProductIdentity.h"
#include "base/SerialQueue.h"
#include "base/XdgPaths.h"
#include "desktop/AppIcon.h"
#include "desktop/DBusNotifier.h"
#include "desktop/FileViewer.h"
#include "desktop/GraphicalSession.h"
#include "desktop/IdentityImportDialogs.h"
#include "desktop/InstanceLock.h"
#include "desktop/QtDesktopShell.h"
#include "desktop/QtMainQueue.h"
#include "desktop/StatusIcon.h"
#include "desktop/TrayHostWatcher.h"
#include "desktop/TrayView.h"
#include "desktop/WakeWatcher.h"
#include "desktop/XEmbedTray.h"
#include "net/AppError.h"
#include "net/Error.h"
#include "platform/HttpClientFactory.h"
#include "platform/IdentityStore.h"
#include "platform/Syslog.h"
#include "reports/ReportService.h"
#include "ui/AboutText.h"
#include "ui/IdentityImportFlow.h"
#include "ui/ServiceRunners.h"
#include "ui/StatusMenuController.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFileSystemWatcher>
#include <QLibraryInfo>
#include <QSystemTrayIcon>
#include <QTimer>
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

    // A second copy ends before it reads or writes anything of the first one's.
    // The one argument: a certificate opened in the file manager.
    std::optional<std::filesystem::path> importFile;
    if (argc == 3 && std::string_view(argv[1]) == "--import")
        importFile = std::filesystem::absolute(argv[2]);

    InstanceLock instance;
    const auto state = instance.tryAcquire();
    const bool anotherRuns = state && state.value() == InstanceLock::State::heldByAnother;
    if (anotherRuns && !importFile) {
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

    if (importFile) {
        // The running agent sees the store change and runs by itself; otherwise this process
        // goes on as the agent, whose start-up run uses the new certificate.
        IdentityImportFlow flow(identityImportDialogs(identityStoreFolder(), homeDirectory(), {}));
        const bool usable = flow.importFile(*importFile);
        if (anotherRuns || !usable)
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
    SyncServiceRunner backupRunner(syncService);
    ReportServiceRunner reportRunner(reportService);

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
                                         return statusIcon(kind, view.route() == TrayView::Route::statusNotifierItem,
                                                           currentDesktop);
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
            // A StatusNotifierItem panel shows the balloon's icon in place of the status icon
            // for as long as the balloon lasts: let it be the status icon the outcome leads to,
            // which the menu applies right after posting.
            QTimer::singleShot(0, &view, [&view, title, body] {
                if (QSystemTrayIcon* tray = view.trayIcon())
                    tray->showMessage(title, body, tray->icon());
            });
        },
        notificationAppIcon(QApplication::applicationDirPath().toStdString(), runtimeDirectory()));
    QtDesktopShell shell({.open = [&fileViewer](const std::filesystem::path& path) { fileViewer.open(path); },
                          .reveal = [&fileViewer](const std::filesystem::path& path) { fileViewer.reveal(path); }},
                         normalIcon());
    LaunchAgent launchAgent;
    SyncScheduler scheduler(mainQueue);
    WakeWatcher wake(QDBusConnection::systemBus(), log, [&scheduler] { scheduler.didWake(); });

    // The icon waits for the panel: an agent started at login is often up before it.
    TrayHostWatcher trayHost(sessionBus, kTrayHostPatience, xembedTrayProbe());
    QObject::connect(&trayHost, &TrayHostWatcher::ready, &view, [&view, &notifier](bool) {
        view.showIcon();
        if (QSystemTrayIcon* tray = view.trayIcon())
            QObject::connect(tray, &QSystemTrayIcon::messageClicked, &notifier, &DBusNotifier::legacyMessageClicked);
    });

    // A certificate imported elsewhere (the command, the file manager while this agent runs)
    // is used at once when the last run missed one. The watch is on the program's data folder,
    // which holds the store and exists once anything was imported.
    QFileSystemWatcher identityStore;
    const auto watchStore = [&identityStore] {
        for (const auto& folder : {identityStoreFolder().parent_path(), identityStoreFolder()})
            if (std::filesystem::is_directory(folder) &&
                !identityStore.directories().contains(QString::fromStdString(folder.string())))
                identityStore.addPath(QString::fromStdString(folder.string()));
    };
    watchStore();
    // Once the import's writes have settled; a background run, which asks nothing of the user.
    QTimer identityStoreSettled;
    identityStoreSettled.setSingleShot(true);
    identityStoreSettled.setInterval(1000);
    QObject::connect(&identityStore, &QFileSystemWatcher::directoryChanged, [&] {
        watchStore();
        identityStoreSettled.start();
    });
    QObject::connect(&identityStoreSettled, &QTimer::timeout, [&] {
        if (controller && namesUnusableIdentity(settings.stringForKey(Settings::Keys::lastError)))
            controller->startSync(SyncTrigger::timer);
    });

    AppDelegate delegate({.settings = settings,
                          .notifier = notifier,
                          .shell = shell,
                          .launchAgent = launchAgent,
                          .scheduler = scheduler,
                          .createStatusMenu = [&]() -> SyncScheduler::SyncEntry {
                              controller = std::make_unique<StatusMenuController>(StatusMenuController::Parts{
                                  .settings = settings,
                                  .syncService = backupRunner,
                                  .reportService = reportRunner,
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
                          .observeWake = [&wake] { wake.start(); }});
    mainQueue.post([&delegate] { delegate.applicationDidFinishLaunching(); });

    const int status = QApplication::exec();
    // The services' threads end with them; nothing else needs tearing down.
    return status;
}
