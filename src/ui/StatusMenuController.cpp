#include "ui/StatusMenuController.h"

#include "backup/Staleness.h"
#include "base/ByteCount.h"
#include "base/FileOps.h"
#include "base/ProductIdentity.h"
#include "errors/Error.h"
#include "ui/AboutText.h"
#include "ui/MenuDateFormatter.h"

#include <system_error>

namespace vendaro {

namespace {

bool existsQuietly(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::string folderText(const std::filesystem::path& directory) {
    return " – Ordner „" + directory.filename().string() + "“";
}

// The body of a failure notification: the run's error, the results the settings did not take,
// or both, one to a line.
std::string failureBody(const std::optional<Error>& runError, const std::optional<std::string>& notRecorded) {
    std::string body = runError ? userMessage(*runError) : std::string();
    if (notRecorded)
        body += (body.empty() ? "" : "\n") + *notRecorded;
    return body;
}

std::optional<Error> runError(const SyncOutcome& outcome) {
    return outcome.kind() == SyncOutcome::Kind::failed ? std::optional(outcome.error()) : std::nullopt;
}

std::optional<Error> runError(const ReportOutcome& outcome) {
    return outcome.kind() == ReportOutcome::Kind::failed ? std::optional(outcome.error()) : std::nullopt;
}

// The report command's notification, and the set opened at once. Needs no controller.
void announceManualReport(const ReportOutcome& outcome, Notifier& notifier, DesktopShell& shell) {
    // The user asked: results the settings did not take are a failure of the command too.
    const auto notRecorded = recordFailureText(outcome.recordFailure());
    if (notRecorded && outcome.kind() != ReportOutcome::Kind::failed)
        notifier.post("Bericht fehlgeschlagen", *notRecorded, std::nullopt);
    switch (outcome.kind()) {
    case ReportOutcome::Kind::downloaded:
    case ReportOutcome::Kind::upToDate: {
        // The service always names the set's directory for these two.
        const std::filesystem::path directory = outcome.directory().value_or(std::filesystem::path());
        notifier.post("Bericht gespeichert", eventCountText(outcome.manifest().files.size()) + folderText(directory),
                      directory);
        if (!directory.empty() && existsQuietly(directory))
            shell.openURL(directory);
        return;
    }
    case ReportOutcome::Kind::empty:
        notifier.post("Keine Verkäufe",
                      "Für die kommenden Veranstaltungen gibt es keine verkauften Plätze. Es wurde kein Bericht "
                      "gespeichert.",
                      std::nullopt);
        return;
    case ReportOutcome::Kind::failed:
        notifier.post("Bericht fehlgeschlagen", failureBody(outcome.error(), notRecorded), std::nullopt);
        return;
    }
}

} // namespace

std::optional<std::string> recordFailureText(const std::optional<Error>& recordFailure) {
    if (!recordFailure)
        return std::nullopt;
    return recordFailureMessage(*recordFailure);
}

std::string eventCountText(std::size_t count) {
    return count == 1 ? "1 Veranstaltung" : std::to_string(count) + " Veranstaltungen";
}

std::filesystem::path chooserStartFolder(const std::filesystem::path& current) {
    return existsQuietly(current) ? current : current.parent_path();
}

StatusMenuController::StatusMenuController(Parts parts) : parts_(std::move(parts)) {
    refresh();
}

StatusMenuController::~StatusMenuController() = default;

BackupState StatusMenuController::judge(const SettingsSnapshot& snapshot) {
    BackupStateInputs in;
    in.settings = snapshot;
    if (parts_.verdicts)
        in.verdicts = parts_.verdicts->entries();
    if (parts_.runs)
        in.runs = parts_.runs->read();
    if (parts_.certificate)
        in.certificate = parts_.certificate();
    in.now = parts_.clock.now();
    return judgeBackupState(in);
}

MenuModel StatusMenuController::menuModel() {
    const SettingsSnapshot settings = parts_.settings.snapshot();
    const BackupState state = judge(settings);
    MenuInputs inputs;
    inputs.lastBackupCreated = settings.lastBackupCreated;
    inputs.lastBackupFilename = settings.lastBackupFilename;
    inputs.lastReportCreated = settings.lastReportCreated;
    inputs.lastReportFileCount = settings.lastReportFileCount;
    inputs.lastReportSet = settings.lastReportSet;
    inputs.lastCheck = settings.lastCheck;
    // Results the settings did not take: what is stored there is older than the last run.
    inputs.lastError = backupRecordFailure_ ? backupRecordFailure_ : settings.lastError;
    inputs.lastReportError = reportRecordFailure_ ? reportRecordFailure_ : settings.lastReportError;
    if (!backupRecordFailure_)
        inputs.lastErrorKind = settings.lastErrorKind;
    if (!reportRecordFailure_)
        inputs.lastReportErrorKind = settings.lastReportErrorKind;
    if (state.newestDamage && settings.lastBackupFilename) {
        // A file shorter than it was downloaded reads as cut short, a longer one as having
        // something after its end.
        DumpDamage damage = state.newestSize < state.expectedSize ? DumpDamage::truncated : DumpDamage::trailingData;
        if (state.newestVerdict && state.newestVerdict->damage)
            damage = *state.newestVerdict->damage;
        DamagedBackup damaged{.filename = *settings.lastBackupFilename, .damage = damage};
        if (state.newestReadable) {
            damaged.readableFilename = state.newestReadable->backup.filename().string();
            damaged.readableCreated = state.newestReadable->created;
        }
        inputs.damagedBackup = damaged;
    }
    if (state.certificateExpiresSoon)
        inputs.certificateExpiry = state.certificate->notAfter;
    inputs.backupFolder = settings.backupFolder;
    inputs.reportFolder = settings.reportFolder;
    inputs.home = parts_.home;
    inputs.backupRunning = parts_.syncService.isRunning();
    inputs.reportActivity = parts_.reportService.activity();
    inputs.loginEnabled = parts_.launchAgent.isEnabled();
    inputs.now = parts_.clock.now();
    return computeMenuModel(inputs);
}

void StatusMenuController::refresh() {
    parts_.view.apply(menuModel());
}

void StatusMenuController::perform(MenuItemId item) {
    switch (item) {
    case MenuItemId::sync:
        return syncNow();
    case MenuItemId::report:
        return downloadReport();
    case MenuItemId::openBackupFolder:
        return openBackupFolder();
    case MenuItemId::changeBackupFolder:
        return changeBackupFolder();
    case MenuItemId::openReportFolder:
        return openReportFolder();
    case MenuItemId::changeReportFolder:
        return changeReportFolder();
    case MenuItemId::login:
        return toggleLogin();
    case MenuItemId::about:
        return showAbout();
    case MenuItemId::quit:
        return parts_.shell.quit();
    default: // information lines carry no command
        return;
    }
}

// Runs and their outcomes

void StatusMenuController::startSync(SyncTrigger trigger) {
    if (parts_.syncService.isRunning())
        return;
    parts_.syncService.sync(liveness_.bind([this, trigger](SyncOutcome outcome) {
        handleSyncOutcome(outcome, trigger);
        // Every backup run, whatever its outcome, is followed by the report run.
        if (parts_.reportService.activity() == ReportActivity::idle)
            startReportSync(trigger);
    }));
    refresh();
}

void StatusMenuController::startReportSync(SyncTrigger trigger) {
    if (parts_.reportService.activity() != ReportActivity::idle)
        return;
    parts_.reportService.run(ReportActivity::syncing, liveness_.bind([this, trigger](ReportOutcome outcome) {
        handleReportOutcome(outcome, trigger);
    }));
    refresh();
}

bool StatusMenuController::lastRunFailedForNetwork() {
    Settings& settings = parts_.settings;
    return namesNetworkFailure(settings.stringForKey(Settings::Keys::lastErrorKind),
                               settings.stringForKey(Settings::Keys::lastError));
}

void StatusMenuController::identityStoreChanged() {
    Settings& settings = parts_.settings;
    const auto missed = [&](const char* error, const char* kind) {
        return settings.stringForKey(error) && isUnusableIdentityKind(settings.stringForKey(kind));
    };
    // The backup run is followed by the report run: one start serves both.
    if (missed(Settings::Keys::lastError, Settings::Keys::lastErrorKind) ||
        missed(Settings::Keys::lastReportError, Settings::Keys::lastReportErrorKind))
        startSync(SyncTrigger::timer);
}

void StatusMenuController::handleSyncOutcome(const SyncOutcome& outcome, SyncTrigger trigger) {
    // Results the settings did not take make a failed run too: the menu and the next run do
    // not know of them. The menu says so until a later run's results are stored.
    backupRecordFailure_ = recordFailureText(outcome.recordFailure());
    const bool failed = outcome.kind() == SyncOutcome::Kind::failed || backupRecordFailure_;
    consecutiveFailures_ = failed ? consecutiveFailures_ + 1 : 0;
    // The menu and the icon first: a notification shown as the tray's own balloon carries the
    // status icon of the moment, which must be the one this outcome leads to.
    refresh();
    switch (outcome.kind()) {
    case SyncOutcome::Kind::upToDate:
        if (trigger == SyncTrigger::manual)
            parts_.notifier.post("Backup ist aktuell", "Das neueste Backup ist bereits vorhanden.", std::nullopt);
        break;
    case SyncOutcome::Kind::downloaded:
        if (outcome.isDamaged()) {
            announceDamagedBackup(outcome);
            break;
        }
        parts_.notifier.post("Neues Backup heruntergeladen",
                             outcome.manifest().filename + " (" + formatByteCount(outcome.manifest().size) + ")",
                             outcome.location());
        break;
    case SyncOutcome::Kind::failed:
        break;
    }
    // An automatic failure is announced once, at the second in a row: one bad hour is not worth
    // a notification, a lasting fault is.
    if (failed && (trigger == SyncTrigger::manual || consecutiveFailures_ == 2))
        parts_.notifier.post("Synchronisierung fehlgeschlagen", failureBody(runError(outcome), backupRecordFailure_),
                             std::nullopt);
    checkStaleBackup();
}

// In place of "Neues Backup heruntergeladen": once, when the damaged backup arrives.
void StatusMenuController::announceDamagedBackup(const SyncOutcome& outcome) {
    DamagedBackup damaged{.filename = outcome.manifest().filename, .damage = *outcome.verdict()->damage};
    if (const auto readable = judge(parts_.settings.snapshot()).newestReadable) {
        damaged.readableFilename = readable->backup.filename().string();
        damaged.readableCreated = readable->created;
    }
    parts_.notifier.post("Backup beschädigt", damagedBackupText(damaged), outcome.location());
}

void StatusMenuController::checkStaleBackup() {
    Settings& settings = parts_.settings;
    const std::optional<Date> created = settings.lastBackupCreated();
    if (!isStale(created, parts_.clock.now()))
        return;
    // Once per backup date, also across restarts.
    if (settings.staleNotifiedFor() == created)
        return;
    settings.setStaleNotifiedFor(created);
    parts_.notifier.post("Backup veraltet",
                         "Das neueste Backup ist vom " + menuDateFormatter().format(*created) +
                             " und damit älter als " + std::to_string(kStaleThreshold.count() / 3600) + " Stunden.",
                         std::nullopt);
}

void StatusMenuController::handleReportOutcome(const ReportOutcome& outcome, SyncTrigger trigger) {
    reportRecordFailure_ = recordFailureText(outcome.recordFailure());
    const bool failed = outcome.kind() == ReportOutcome::Kind::failed || reportRecordFailure_;
    consecutiveReportFailures_ = failed ? consecutiveReportFailures_ + 1 : 0;
    refresh(); // before the notifications, as for backups
    if (outcome.kind() == ReportOutcome::Kind::downloaded) {
        const std::filesystem::path& directory = *outcome.directory();
        parts_.notifier.post("Neue Berichte heruntergeladen",
                             eventCountText(outcome.manifest().files.size()) + folderText(directory), directory);
    }
    if (failed && (trigger == SyncTrigger::manual || consecutiveReportFailures_ == 2))
        parts_.notifier.post("Berichte konnten nicht geladen werden",
                             failureBody(runError(outcome), reportRecordFailure_), std::nullopt);
}

void StatusMenuController::handleManualReportOutcome(const ReportOutcome& outcome) {
    const bool failed = outcome.kind() == ReportOutcome::Kind::failed || outcome.recordFailure();
    // A failed report command is the user's own attempt: it does not count towards the
    // announcement of failing automatic runs.
    if (!failed)
        consecutiveReportFailures_ = 0;
    // A failed command stores nothing and leaves the menu's report error as it is.
    if (outcome.kind() != ReportOutcome::Kind::failed || outcome.recordFailure())
        reportRecordFailure_ = recordFailureText(outcome.recordFailure());
    refresh(); // before the notification, as for backups
    announceManualReport(outcome, parts_.notifier, parts_.shell);
}

// Commands

void StatusMenuController::syncNow() {
    startSync(SyncTrigger::manual);
}

void StatusMenuController::downloadReport() {
    if (parts_.reportService.activity() != ReportActivity::idle)
        return;
    Notifier& notifier = parts_.notifier;
    DesktopShell& shell = parts_.shell;
    // Asked for by the user: announced even when the menu is gone by the time it arrives.
    parts_.reportService.run(
        ReportActivity::generating,
        liveness_.bind([this](ReportOutcome outcome) { handleManualReportOutcome(outcome); },
                       [&notifier, &shell](ReportOutcome outcome) { announceManualReport(outcome, notifier, shell); }));
    refresh();
}

void StatusMenuController::openFolder(const std::filesystem::path& folder) {
    // A folder that cannot be made is still handed on: the file viewer says what is wrong.
    // Made as a run makes it: the user's alone, since backups and reports will go there.
    createPrivateDirectories(folder);
    parts_.shell.openURL(folder);
}

void StatusMenuController::openBackupFolder() {
    openFolder(parts_.settings.backupFolder());
}

void StatusMenuController::openReportFolder() {
    openFolder(parts_.settings.reportFolder());
}

std::optional<std::filesystem::path> StatusMenuController::chooseFolder(const std::string& message,
                                                                        const std::filesystem::path& current) {
    return parts_.shell.chooseFolder(message, chooserStartFolder(current));
}

void StatusMenuController::changeBackupFolder() {
    auto chosen = chooseFolder("Ordner für die Datenbank-Backups wählen", parts_.settings.backupFolder());
    if (!chosen)
        return;
    // Moves nothing: backups already stored stay where they are.
    parts_.settings.setObject(Settings::Keys::backupFolderPath, chosen->string());
    refresh();
    // While a run is in progress the new folder takes effect with the next one.
    startSync(SyncTrigger::manual);
}

void StatusMenuController::changeReportFolder() {
    auto chosen = chooseFolder("Ordner für die Berichte wählen", parts_.settings.reportFolder());
    if (!chosen)
        return;
    parts_.settings.setObject(Settings::Keys::reportFolderPath, chosen->string());
    refresh();
    startReportSync(SyncTrigger::manual);
}

void StatusMenuController::toggleLogin() {
    const Status status = parts_.launchAgent.setEnabled(!parts_.launchAgent.isEnabled());
    if (!status)
        parts_.shell.showAlert("„Beim Anmelden starten“ konnte nicht geändert werden.", userMessage(status.error()));
    // The check mark follows the entry on disk, not the wish.
    refresh();
}

void StatusMenuController::showAbout() {
    if (aboutIsOpen_)
        return;
    aboutIsOpen_ = true;
    const AboutInfo& about = parts_.about;
    std::optional<std::string> notice;
    if (about.notice && !about.notice->empty())
        notice = aboutNoticeLine(*about.notice, about.noticeReferenceDate);
    parts_.shell.showAbout(kProductName, aboutText(about.version, about.build, about.serverURL, notice));
    aboutIsOpen_ = false;
}

} // namespace vendaro
