#pragma once

#include "app/SyncTrigger.h"
#include "backup/BackupState.h"
#include "backup/BackupVerdicts.h"
#include "backup/SyncService.h"
#include "base/Clock.h"
#include "base/Liveness.h"
#include "login/LaunchAgent.h"
#include "net/Url.h"
#include "reports/ReportService.h"
#include "settings/Settings.h"
#include "ui/DesktopShell.h"
#include "ui/MenuModel.h"
#include "ui/Notifier.h"
#include "ui/StatusMenuView.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vendaro {

// What the About box shows; fixed when the program is built.
struct AboutInfo {
    std::string version;
    std::string build;
    Url serverURL;
    std::optional<std::string> notice; // may hold "%YEAR%"
    Date noticeReferenceDate;          // whose year replaces "%YEAR%"
};

// The face of the agent: computes the menu from the settings, the two services' states and the
// start-at-login entry and hands it to the view; starts backup runs for every trigger; turns
// the services' outcomes into failure counts, notifications and the menu; carries out the menu
// commands.
//
// Main queue only. Completions handed to the services are bound to its life (Liveness) and do
// nothing once it is gone. Everything it uses must outlive it, except the services' completions.
class StatusMenuController {
public:
    struct Parts {
        Settings& settings;
        BackupRunner& syncService;
        ReportRunner& reportService;
        Notifier& notifier;
        DesktopShell& shell;
        StatusMenuView& view;
        LaunchAgent& launchAgent;
        const Clock& clock;
        std::filesystem::path home;
        AboutInfo about;
        // The test results of the downloaded backups; none: every backup counts as not tested.
        const BackupVerdicts* verdicts = nullptr;
        // The run history (--status's source too); none: nothing recorded.
        const RunHistory* runs = nullptr;
        // The client certificate in use or due, from the identity store; none: not known.
        std::function<std::optional<ClientCertificate>()> certificate;
    };

    // Shows the first menu at once.
    explicit StatusMenuController(Parts parts);
    ~StatusMenuController();

    StatusMenuController(const StatusMenuController&) = delete;
    StatusMenuController& operator=(const StatusMenuController&) = delete;

    // Recomputes every item, the icon and the tooltip.
    void refresh();
    // The current menu, as refresh computes it.
    MenuModel menuModel();

    // A command item was chosen.
    void perform(MenuItemId item);

    // The sync entry of every trigger: nothing while a backup run is in progress.
    void startSync(SyncTrigger trigger);
    // An automatic report run, unless the report service is busy.
    void startReportSync(SyncTrigger trigger);
    // The client identity store changed (a certificate imported by the command, or by a second
    // start from the file manager): a background run when the last backup or report run found no
    // certificate it could use, so that the menu's warning goes without a click.
    void identityStoreChanged();

    // Whether the last backup run failed for want of the network: the scheduler's check before
    // the run it starts when the network returns.
    bool lastRunFailedForNetwork();

    // The commands.
    void syncNow();
    void downloadReport();
    void openBackupFolder();
    void openReportFolder();
    void changeBackupFolder();
    void changeReportFolder();
    void toggleLogin();
    void showAbout();

    std::int64_t consecutiveFailures() const { return consecutiveFailures_; }
    std::int64_t consecutiveReportFailures() const { return consecutiveReportFailures_; }

private:
    void handleSyncOutcome(const SyncOutcome& outcome, SyncTrigger trigger);
    void checkStaleBackup();
    void announceDamagedBackup(const SyncOutcome& outcome);
    // The one judgement of the backups' state, from one read of the settings.
    BackupState judge(const SettingsSnapshot& snapshot);
    void handleReportOutcome(const ReportOutcome& outcome, SyncTrigger trigger);
    void handleManualReportOutcome(const ReportOutcome& outcome);
    void openFolder(const std::filesystem::path& folder);
    std::optional<std::filesystem::path> chooseFolder(const std::string& message, const std::filesystem::path& current);

    Parts parts_;
    std::int64_t consecutiveFailures_ = 0;
    std::int64_t consecutiveReportFailures_ = 0;
    bool aboutIsOpen_ = false;
    // The last run's results that the settings did not take, as the menu's error lines show
    // it in place of the stored error; none once a later run's results are stored.
    std::optional<std::string> backupRecordFailure_;
    std::optional<std::string> reportRecordFailure_;
    // Last, so ended first: the completions handed to the services are bound to it.
    Liveness liveness_;
};

// recordFailureMessage for a run whose results the settings did not take; none without such a
// failure.
std::optional<std::string> recordFailureText(const std::optional<Error>& recordFailure);

// "1 Veranstaltung", otherwise "<n> Veranstaltungen".
std::string eventCountText(std::size_t count);

// Where a folder chooser starts: the folder itself when it exists, else its parent.
std::filesystem::path chooserStartFolder(const std::filesystem::path& current);

} // namespace vendaro
