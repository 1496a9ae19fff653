/*
 * Drives StatusMenuController through its public commands and checks what it notifies, stores,
 * opens and shows in the menu. The two runners below accept a run and hold its completion until a
 * test calls finish, so each test decides the order in which completions arrive. The fixture
 * builds the controller from parts(), which share one settings file in a temporary home and a
 * clock fixed at kNow. Tests that need extra parts rebuild the controller from a modified parts().
 * backupRun follows the controller's own chaining: a finished backup run starts a syncing report
 * run, which is then finished as well.
 */
#include "ui/StatusMenuController.h"
#include "settings/JsonSettingsFile.h"
#include "support/FixedClock.h"
#include "support/RecordingNotifier.h"
#include "support/TempDir.h"
#include "ui/MenuDateFormatter.h"
#include "ui/ShortenedText.h"

#include <gtest/gtest.h>

namespace vendaro {
namespace {

using namespace std::chrono_literals;
using test::RecordingNotifier;
using test::TempDir;

// Fixed instant, six hours into a day. The stale-backup and certificate tests measure ages from
// it, and the about box takes its year from it.
const Date kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 7} + 6h;

// Services that start a run and leave its end to the test.
class FakeBackupRunner final : public BackupRunner {
public:
    // A start is ignored while a completion is held, so starts counts only runs that actually
    // began. This is why two syncNow calls in a row leave starts at 1.
    void sync(std::function<void(SyncOutcome)> completion) override {
        if (completion_)
            return;
        ++starts;
        completion_ = std::move(completion);
    }
    // Running means a completion is held. finish clears it before calling it, so code inside the
    // completion already sees isRunning as false.
    bool isRunning() const override { return static_cast<bool>(completion_); }
    void finish(SyncOutcome outcome) {
        // The member is cleared before the call, so a completion that starts a new sync passes the
        // guard in sync instead of being dropped.
        auto completion = std::exchange(completion_, nullptr);
        // On failure, ASSERT_TRUE returns from finish, so a missing run fails the test without
        // calling an empty function.
        ASSERT_TRUE(completion) << "no backup run in progress";
        completion(std::move(outcome));
    }
    int starts = 0;

private:
    std::function<void(SyncOutcome)> completion_;
};

class FakeReportRunner final : public ReportRunner {
public:
    // Only one report run at a time. Each accepted activity is appended, so tests can see which
    // kind the controller asked for: syncing after a backup, generating for the report command.
    void run(ReportActivity activity, std::function<void(ReportOutcome)> completion) override {
        if (activity_ != ReportActivity::idle)
            return;
        activities.push_back(activity);
        activity_ = activity;
        completion_ = std::move(completion);
    }
    ReportActivity activity() const override { return activity_; }
    void finish(ReportOutcome outcome) {
        ASSERT_NE(activity_, ReportActivity::idle) << "no report run in progress";
        // Set back to idle before the completion runs, so the controller may start another report
        // run from inside it. The assertion above guarantees a completion is held here.
        activity_ = ReportActivity::idle;
        std::exchange(completion_, nullptr)(std::move(outcome));
    }
    std::vector<ReportActivity> activities;

private:
    ReportActivity activity_ = ReportActivity::idle;
    std::function<void(ReportOutcome)> completion_;
};

class FakeShell final : public DesktopShell {
public:
    void openURL(const std::filesystem::path& path) override { opened.push_back(path); }
    void revealInFileViewer(const std::filesystem::path& path) override { revealed.push_back(path); }
    // Every call is recorded. The returned choice is whatever the test put in choice, and an empty
    // optional acts as a cancelled chooser.
    std::optional<std::filesystem::path> chooseFolder(const std::string& message,
                                                      const std::filesystem::path& startFolder) override {
        chooserMessages.push_back(message);
        chooserStarts.push_back(startFolder);
        return choice;
    }
    void showAlert(const std::string& message, const std::string& informativeText) override {
        // Message and informative text are joined with " / ", so a test can match the message
        // alone by prefix.
        alerts.push_back(message + " / " + informativeText);
    }
    void showAbout(const std::string& title, const std::string& text) override {
        abouts.push_back(title + "\n" + text);
        // whileAboutIsOpen runs while the box counts as open, which lets a test choose About again
        // at that moment.
        if (whileAboutIsOpen)
            whileAboutIsOpen();
    }
    void quit() override { ++quits; }

    std::vector<std::filesystem::path> opened, revealed, chooserStarts;
    std::vector<std::string> chooserMessages, alerts, abouts;
    std::optional<std::filesystem::path> choice;
    std::function<void()> whileAboutIsOpen;
    int quits = 0;
};

// Keeps a copy of the last model applied and a count of applies. Tests read view.last to see what
// the menu showed at a given moment, including while a notification is posted.
class RecordingView final : public StatusMenuView {
public:
    void apply(const MenuModel& model) override {
        last = model;
        ++applied;
    }
    MenuModel last;
    int applied = 0;
};

// Its size of 1,234,567 bytes is what the download notification is expected to render as "1,2 MB".
Manifest backupManifest() {
    return Manifest{.filename = "vendaro_2026-12-07.sql.gz",
                    .sha256 = std::string(64, 'a'),
                    .size = 1'234'567,
                    .created = "2026-12-07T03:00:00Z"};
}

// One manifest entry per event. Notifications count these entries: 3 gives "3 Veranstaltungen" and
// 1 the singular "1 Veranstaltung".
ReportManifest reportManifest(std::size_t files) {
    ReportManifest manifest{.set = "20261207-050000", .created = "2026-12-07T05:00:00Z", .files = {}};
    for (std::size_t i = 0; i < files; ++i)
        manifest.files.push_back({.name = "event" + std::to_string(i) + ".csv", .size = 10, .sha256 = ""});
    return manifest;
}

class StatusMenuControllerTest : public ::testing::Test {
protected:
    // The constructor body runs after every member is initialized, so parts() refers to settings
    // and services that already exist.
    StatusMenuControllerTest() { controller = std::make_unique<StatusMenuController>(parts()); }

    // Parts refers to the fixture's members, so a rebuilt controller sees the same state. runs and
    // certificate are left unset here. notice carries a %YEAR% placeholder that the about box
    // fills from noticeReferenceDate.
    StatusMenuController::Parts parts() {
        return {.settings = settings,
                .syncService = backup,
                .reportService = reports,
                .notifier = notifier,
                .shell = shell,
                .view = view,
                .launchAgent = launchAgent,
                .clock = clock,
                .home = home.path(),
                .about = {.version = "1.2.0",
                          .build = "7",
                          .serverURL = Url("https://backup.example.de:8443"),
                          .notice = "© 2025-%YEAR% Vendaro",
                          .noticeReferenceDate = kNow}};
    }

    // A backup run from the trigger, ended with outcome; the report run that follows is
    // ended as up to date.
    void backupRun(SyncTrigger trigger, SyncOutcome outcome) {
        // The report run is finished only if the backup completion started one. While the report
        // command runs, no syncing run is started, and finishing here would end that command
        // instead.
        controller->startSync(trigger);
        backup.finish(std::move(outcome));
        if (reports.activity() == ReportActivity::syncing)
            reports.finish(ReportOutcome::upToDate(reportManifest(1), home / "set"));
    }

    // The ordinary failed run. Its userMessage is the body expected for backup-failure
    // notifications.
    static SyncOutcome failure() { return SyncOutcome::failed(AppError::http(503)); }

    TempDir home;
    // Settings persist in a JSON file under the temporary home, so values a test sets are what the
    // controller reads back.
    JsonSettingsFile store{home / ".config/settings.json"};
    // The second argument is the base folder for defaults. ChangingTheBackupFolder relies on the
    // default backup folder not existing yet.
    Settings settings{store, home / "Downloads"};
    FakeBackupRunner backup;
    FakeReportRunner reports;
    RecordingNotifier notifier;
    FakeShell shell;
    RecordingView view;
    std::filesystem::path executable = home / "bin/vendaro-backup";
    // The lambda reads executable when it is called, not when the agent is built.
    LaunchAgent launchAgent{home / ".config/autostart/de.vendaro.Backup.desktop",
                            [this] { return std::optional(executable); }};
    test::FixedClock clock{kNow};
    // Declared last, so the controller is destroyed before the services and view it refers to.
    std::unique_ptr<StatusMenuController> controller;
};

TEST_F(StatusMenuControllerTest, TimerFailuresAreAnnouncedOnceAtTheSecondInARow) {
    // Failure, failure, failure, success, failure. The second failure is announced, the third
    // stays silent, the success resets the count, and the last failure leaves it at 1 without a
    // notification.
    for (bool success : {false, false, false, true, false})
        backupRun(SyncTrigger::timer, success ? SyncOutcome::upToDate(backupManifest()) : failure());
    ASSERT_EQ(notifier.titles(), std::vector<std::string>{"Synchronisierung fehlgeschlagen"});
    EXPECT_EQ(notifier.posted[0].body, userMessage(AppError::http(503)));
    EXPECT_EQ(controller->consecutiveFailures(), 1);
}

TEST_F(StatusMenuControllerTest, AManualFailureIsAlwaysAnnouncedAndCounted) {
    // The timer failure counts 1 and is silent. The manual failure is announced whatever the
    // count. The wake failure at count 3 is not announced again, leaving one title.
    backupRun(SyncTrigger::timer, failure());
    backupRun(SyncTrigger::manual, failure());
    backupRun(SyncTrigger::wake, failure());
    EXPECT_EQ(notifier.titles(), std::vector<std::string>{"Synchronisierung fehlgeschlagen"});
    EXPECT_EQ(controller->consecutiveFailures(), 3);
}

// The tray's own balloon (the fallback without a notification server) shows the status icon of
// the moment it is posted: the menu must already show what the outcome leads to.
TEST_F(StatusMenuControllerTest, NotificationsComeAfterTheMenuShowsTheOutcome) {
    std::vector<std::pair<std::string, StatusIconKind>> iconsAtPost;
    // Records, for each notification, its title and the icon the view showed at the moment it was
    // posted.
    notifier.whilePosting = [&](const test::Posted& posted) { iconsAtPost.emplace_back(posted.title, view.last.icon); };
    // Each outcome stored as the services store it, before its completion.
    const auto endBackupRun = [&](std::optional<std::string> error, SyncOutcome outcome) {
        // The error key is written before finish, so the icon can be attention only if the menu
        // was refreshed from settings before the notification went out.
        settings.setObject(Settings::Keys::lastError, error);
        backup.finish(std::move(outcome));
        reports.finish(ReportOutcome::upToDate(reportManifest(1), home / "set"));
    };
    controller->startSync(SyncTrigger::manual);
    endBackupRun(userMessage(AppError::http(503)), failure());
    controller->startSync(SyncTrigger::manual);
    endBackupRun(std::nullopt, SyncOutcome::upToDate(backupManifest()));
    controller->startReportSync(SyncTrigger::manual);
    settings.setObject(Settings::Keys::lastReportError, userMessage(AppError::http(503)));
    reports.finish(ReportOutcome::failed(AppError::http(503)));
    // The report command. Its success is announced as "Bericht gespeichert", and the cleared error
    // key should bring the icon back to normal.
    controller->downloadReport();
    settings.setObject(Settings::Keys::lastReportError, std::nullopt);
    reports.finish(ReportOutcome::upToDate(reportManifest(1), home / "set"));

    const std::vector<std::pair<std::string, StatusIconKind>> expected = {
        {"Synchronisierung fehlgeschlagen", StatusIconKind::attention},
        {"Backup ist aktuell", StatusIconKind::normal},
        {"Berichte konnten nicht geladen werden", StatusIconKind::attention},
        {"Bericht gespeichert", StatusIconKind::normal},
    };
    EXPECT_EQ(iconsAtPost, expected);
}

TEST_F(StatusMenuControllerTest, UpToDateIsAnnouncedOnlyWhenTheUserAsked) {
    // A timer run that finds nothing new posts nothing. Only the manual run announces it, with no
    // file attached.
    backupRun(SyncTrigger::timer, SyncOutcome::upToDate(backupManifest()));
    EXPECT_TRUE(notifier.posted.empty());
    backupRun(SyncTrigger::manual, SyncOutcome::upToDate(backupManifest()));
    ASSERT_EQ(notifier.posted.size(), 1u);
    EXPECT_EQ(notifier.posted[0].title, "Backup ist aktuell");
    EXPECT_EQ(notifier.posted[0].body, "Das neueste Backup ist bereits vorhanden.");
    EXPECT_FALSE(notifier.posted[0].file);
}

TEST_F(StatusMenuControllerTest, ADownloadedBackupNamesFileAndSizeAndCarriesItsLocation) {
    const auto location = home / "Downloads/vendaro_backup/vendaro_2026-12-07.sql.gz";
    // 1,234,567 bytes is shown with one decimal and a decimal comma: "1,2 MB". The notification
    // carries the downloaded file's location.
    backupRun(SyncTrigger::timer, SyncOutcome::downloaded(backupManifest(), location));
    ASSERT_EQ(notifier.posted.size(), 1u);
    EXPECT_EQ(notifier.posted[0].title, "Neues Backup heruntergeladen");
    EXPECT_EQ(notifier.posted[0].body, "vendaro_2026-12-07.sql.gz (1,2 MB)");
    EXPECT_EQ(notifier.posted[0].file, location);
}

TEST_F(StatusMenuControllerTest, AStaleBackupIsAnnouncedOncePerBackupDate) {
    // 27 hours is past the 26-hour limit named in the body. So the failed timer run, the first in
    // a row and otherwise silent, posts only the stale notice.
    const Date created = kNow - 27h;
    settings.setLastBackupCreated(created);
    backupRun(SyncTrigger::timer, failure());
    ASSERT_EQ(notifier.titles(), std::vector<std::string>{"Backup veraltet"});
    EXPECT_EQ(notifier.posted[0].body,
              "Das neueste Backup ist vom " + menuDateFormatter().format(created) + " und damit älter als 26 Stunden.");
    // The announced backup date is stored, and a later run with the same date stays quiet.
    EXPECT_EQ(settings.staleNotifiedFor(), created);

    backupRun(SyncTrigger::timer, SyncOutcome::upToDate(backupManifest()));
    EXPECT_EQ(notifier.posted.size(), 1u);

    // A new backup that is itself too old has another date: announced again.
    settings.setLastBackupCreated(kNow - 30h);
    // The stored date changed from 27 to 30 hours old, so the notice is posted a second time.
    backupRun(SyncTrigger::timer, SyncOutcome::upToDate(backupManifest()));
    EXPECT_EQ(notifier.titles(), (std::vector<std::string>{"Backup veraltet", "Backup veraltet"}));
}

TEST_F(StatusMenuControllerTest, EveryBackupRunIsFollowedByAReportRunUnlessTheReportCommandRuns) {
    backupRun(SyncTrigger::timer, failure());
    backupRun(SyncTrigger::timer, SyncOutcome::upToDate(backupManifest()));
    EXPECT_EQ(reports.activities, (std::vector<ReportActivity>{ReportActivity::syncing, ReportActivity::syncing}));

    // With a generating run held, the next backup completion adds no syncing run, so the list
    // stays at three.
    controller->downloadReport();
    controller->startSync(SyncTrigger::timer);
    backup.finish(SyncOutcome::upToDate(backupManifest()));
    EXPECT_EQ(reports.activities.back(), ReportActivity::generating);
    EXPECT_EQ(reports.activities.size(), 3u);
}

TEST_F(StatusMenuControllerTest, AutomaticReportOutcomes) {
    const auto setDir = home / "Downloads/Berichte/2026-12-07 05-00";
    controller->startReportSync(SyncTrigger::timer);
    // In the automatic path a downloaded set is announced with its event count and folder name,
    // and the folder is attached.
    reports.finish(ReportOutcome::downloaded(reportManifest(3), setDir));
    ASSERT_EQ(notifier.posted.size(), 1u);
    EXPECT_EQ(notifier.posted[0].title, "Neue Berichte heruntergeladen");
    EXPECT_EQ(notifier.posted[0].body, "3 Veranstaltungen – Ordner „2026-12-07 05-00“");
    EXPECT_EQ(notifier.posted[0].file, setDir);

    // Three report failures in a row are announced once, as with backups, while the count reaches
    // 3.
    for (int i = 0; i < 3; ++i) {
        controller->startReportSync(SyncTrigger::timer);
        reports.finish(ReportOutcome::failed(AppError::reportFailed()));
    }
    EXPECT_EQ(notifier.titles(),
              (std::vector<std::string>{"Neue Berichte heruntergeladen", "Berichte konnten nicht geladen werden"}));
    EXPECT_EQ(controller->consecutiveReportFailures(), 3);

    controller->startReportSync(SyncTrigger::timer);
    // An empty set counts as success: the count resets to 0 and nothing is posted.
    reports.finish(ReportOutcome::empty(reportManifest(0)));
    EXPECT_EQ(controller->consecutiveReportFailures(), 0);
    EXPECT_EQ(notifier.posted.size(), 2u);
}

TEST_F(StatusMenuControllerTest, TheReportCommandAnnouncesAndOpensTheSet) {
    struct Case {
        ReportOutcome outcome;
        std::string title, body;
        bool opened;
    };
    const auto setDir = home / "Downloads/Berichte/2026-12-07 05-00";
    // Creates the set folder on disk. The "gone" case points at a folder that is never created, so
    // it opens nothing, and neither do the empty and failed cases.
    test::writeFile(setDir / "event0.csv", "x");
    const std::vector<Case> cases = {
        {ReportOutcome::downloaded(reportManifest(1), setDir), "Bericht gespeichert",
         "1 Veranstaltung – Ordner „2026-12-07 05-00“", true},
        {ReportOutcome::upToDate(reportManifest(3), setDir), "Bericht gespeichert",
         "3 Veranstaltungen – Ordner „2026-12-07 05-00“", true},
        {ReportOutcome::upToDate(reportManifest(2), home / "gone"), "Bericht gespeichert",
         "2 Veranstaltungen – Ordner „gone“", false},
        {ReportOutcome::empty(reportManifest(0)), "Keine Verkäufe",
         "Für die kommenden Veranstaltungen gibt es keine verkauften Plätze. Es wurde kein Bericht gespeichert.",
         false},
        {ReportOutcome::failed(AppError::reportBusy()), "Bericht fehlgeschlagen", userMessage(AppError::reportBusy()),
         false},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so each case checks exactly one notification and its own open.
        notifier.posted.clear();
        shell.opened.clear();
        controller->downloadReport();
        // Between downloadReport and finish, the report item shows the in-progress title.
        EXPECT_EQ(controller->menuModel()[MenuItemId::report].title, "Bericht wird erstellt …");
        reports.finish(c.outcome);
        ASSERT_EQ(notifier.posted.size(), 1u);
        EXPECT_EQ(notifier.posted[0].title, c.title);
        EXPECT_EQ(notifier.posted[0].body, c.body);
        EXPECT_EQ(shell.opened.size(), c.opened ? 1u : 0u) << c.body;
    }
}

TEST_F(StatusMenuControllerTest, AFailedReportCommandDoesNotCountButAFailedFolderChangeRunDoes) {
    // The timer failure counts 1 and is silent. The command's failure is announced but neither
    // counts nor resets, so the folder-change run's failure becomes the second in a row and is
    // announced.
    controller->startReportSync(SyncTrigger::timer);
    reports.finish(ReportOutcome::failed(AppError::http(500)));
    controller->downloadReport();
    reports.finish(ReportOutcome::failed(AppError::http(500)));
    EXPECT_EQ(controller->consecutiveReportFailures(), 1);

    // The chosen folder is stored even though the run it starts fails.
    shell.choice = home / "Berichte neu";
    controller->changeReportFolder();
    reports.finish(ReportOutcome::failed(AppError::http(500)));
    EXPECT_EQ(controller->consecutiveReportFailures(), 2);
    EXPECT_EQ(notifier.titles(),
              (std::vector<std::string>{"Bericht fehlgeschlagen", "Berichte konnten nicht geladen werden"}));
    EXPECT_EQ(settings.reportFolder(), home / "Berichte neu");
}

// A run whose results the settings did not take (a full disk, say): what is stored there is
// older than the run, so the run counts as failed and the menu's error line says why until a
// later run's results are stored.
template <class Outcome> Outcome notRecorded(Outcome outcome) {
    // Marks the outcome as not stored in the settings, with ENOSPC as the cause named in the
    // message.
    outcome.setRecordFailure(SystemError::posix(ENOSPC));
    return outcome;
}

// Built from the same userMessage the controller uses, so the expectation follows that wording.
const std::string kNotRecorded = "Das Ergebnis konnte nicht in den Einstellungen gespeichert werden (" +
                                 userMessage(SystemError::posix(ENOSPC)) + "). Bitte die Administration informieren.";
// Prefix of the error lines: the warning sign with the text-presentation selector, then a space.
const std::string kWarningSign = "\u26A0\uFE0E ";

TEST_F(StatusMenuControllerTest, BackupResultsTheSettingsDidNotTakeAreShownAsAFailure) {
    // An earlier run's error. refresh puts it in the menu so its return can be checked at the end.
    settings.setObject(Settings::Keys::lastError, "Server antwortet nicht");
    controller->refresh();

    // Automatic: the menu at once, the notification at the second in a row.
    backupRun(SyncTrigger::timer, notRecorded(SyncOutcome::downloaded(backupManifest(), home / "b.sql.gz")));
    // The download itself is still announced. The error line shows the not-stored text shortened
    // to 70 characters with the full text as tool tip, and the icon turns to attention.
    EXPECT_EQ(notifier.titles(), std::vector<std::string>{"Neues Backup heruntergeladen"});
    const MenuItemState& line = view.last[MenuItemId::error];
    EXPECT_FALSE(line.hidden);
    EXPECT_EQ(line.title, kWarningSign + shortenedText(kNotRecorded, 70));
    EXPECT_EQ(line.toolTip, kNotRecorded);
    EXPECT_EQ(view.last.icon, StatusIconKind::attention);
    // A second not-stored timer run counts as the second failure in a row and is announced with
    // the not-stored text as body.
    backupRun(SyncTrigger::timer, notRecorded(SyncOutcome::upToDate(backupManifest())));
    ASSERT_EQ(notifier.posted.size(), 2u);
    EXPECT_EQ(notifier.posted[1].title, "Synchronisierung fehlgeschlagen");
    EXPECT_EQ(notifier.posted[1].body, kNotRecorded);
    EXPECT_EQ(controller->consecutiveFailures(), 2);

    // A failed manual run whose error could not be stored either: one notification with both.
    notifier.posted.clear();
    backupRun(SyncTrigger::manual, notRecorded(failure()));
    ASSERT_EQ(notifier.titles(), std::vector<std::string>{"Synchronisierung fehlgeschlagen"});
    // The run's own message and the not-stored text are joined by a newline in one body.
    EXPECT_EQ(notifier.posted[0].body, userMessage(AppError::http(503)) + "\n" + kNotRecorded);
    EXPECT_EQ(view.last[MenuItemId::error].toolTip, kNotRecorded);

    // Stored again: the menu shows what the settings hold.
    backupRun(SyncTrigger::timer, SyncOutcome::upToDate(backupManifest()));
    // No run has rewritten the key, so the line shows the earlier text again, and the stored run
    // resets the count to 0.
    EXPECT_EQ(view.last[MenuItemId::error].toolTip, "Server antwortet nicht");
    EXPECT_EQ(controller->consecutiveFailures(), 0);
}

// The stored error and its kind are an older run's once a run's results were not stored: the
// missing certificate they name no longer decides the error line or the import item.
TEST_F(StatusMenuControllerTest, AStoredKindGivesWayToResultsTheSettingsDidNotTake) {
    settings.setObject(Settings::Keys::lastError, AppError::noIdentity().errorDescription());
    settings.setObject(Settings::Keys::lastErrorKind, errorKind(AppError::noIdentity()));
    // A stored noIdentity kind makes the import-identity item visible.
    controller->refresh();
    EXPECT_FALSE(view.last[MenuItemId::importIdentity].hidden);

    backupRun(SyncTrigger::timer, notRecorded(SyncOutcome::upToDate(backupManifest())));
    // After a run that was not stored, the older kind no longer counts: the item hides and the
    // line names the storage failure.
    EXPECT_TRUE(view.last[MenuItemId::importIdentity].hidden);
    EXPECT_EQ(view.last[MenuItemId::error].toolTip, kNotRecorded);
}

// The network's return starts a run only after a backup run the network failed, as its stored
// kind says; a report run's network failure or another failure of the backup's does not count.
TEST_F(StatusMenuControllerTest, OnlyABackupRunTheNetworkFailedAsksForARunOnItsReturn) {
    // Writes an error's message and kind under the given keys, or clears both when there is no
    // error.
    const auto record = [&](const char* errorKey, const char* kindKey, const std::optional<Error>& error) {
        settings.setObject(errorKey, error ? std::optional(userMessage(*error)) : std::nullopt);
        settings.setObject(kindKey, error ? std::optional(errorKind(*error)) : std::nullopt);
    };
    const Error offline = SystemError::url(urlError::notConnectedToInternet);
    EXPECT_FALSE(controller->lastRunFailedForNetwork());

    // A report run's network error alone does not ask for a run.
    record(Settings::Keys::lastReportError, Settings::Keys::lastReportErrorKind, offline);
    EXPECT_FALSE(controller->lastRunFailedForNetwork());

    record(Settings::Keys::lastError, Settings::Keys::lastErrorKind, offline);
    EXPECT_TRUE(controller->lastRunFailedForNetwork());

    // A non-network backup error replacing the stored kind turns the answer back to false.
    record(Settings::Keys::lastError, Settings::Keys::lastErrorKind, AppError::http(503));
    EXPECT_FALSE(controller->lastRunFailedForNetwork());
}

TEST_F(StatusMenuControllerTest, ReportResultsTheSettingsDidNotTakeAreShownAsAFailure) {
    const auto setDir = home / "Downloads/Berichte/2026-12-07 05-00";
    controller->startReportSync(SyncTrigger::manual);
    reports.finish(notRecorded(ReportOutcome::downloaded(reportManifest(2), setDir)));
    // A manual run whose downloaded set was not stored posts the download and then a failure, and
    // counts once.
    ASSERT_EQ(notifier.titles(),
              (std::vector<std::string>{"Neue Berichte heruntergeladen", "Berichte konnten nicht geladen werden"}));
    EXPECT_EQ(notifier.posted[1].body, kNotRecorded);
    EXPECT_EQ(controller->consecutiveReportFailures(), 1);
    const MenuItemState& line = view.last[MenuItemId::reportError];
    // The report line prefixes "Berichte: " and shortens to 60 characters, against 70 for the
    // backup line.
    EXPECT_EQ(line.title, kWarningSign + "Berichte: " + shortenedText(kNotRecorded, 60));
    EXPECT_EQ(line.toolTip, kNotRecorded);
    EXPECT_EQ(view.last.icon, StatusIconKind::attention);

    // A failed report command stores nothing and leaves the line; one whose results were not
    // stored says so next to its own notification, without counting.
    notifier.posted.clear();
    controller->downloadReport();
    reports.finish(ReportOutcome::failed(AppError::reportBusy()));
    EXPECT_EQ(view.last[MenuItemId::reportError].toolTip, kNotRecorded);
    controller->downloadReport();
    reports.finish(notRecorded(ReportOutcome::empty(reportManifest(0))));
    // Busy failure, then the not-stored notice, then the empty result's own title. The command
    // does not count, so the count stays at 1.
    EXPECT_EQ(notifier.titles(),
              (std::vector<std::string>{"Bericht fehlgeschlagen", "Bericht fehlgeschlagen", "Keine Verkäufe"}));
    EXPECT_EQ(notifier.posted[1].body, kNotRecorded);
    EXPECT_EQ(controller->consecutiveReportFailures(), 1);

    controller->startReportSync(SyncTrigger::timer);
    // A stored timer run hides the report error line and resets the count.
    reports.finish(ReportOutcome::upToDate(reportManifest(2), setDir));
    EXPECT_TRUE(view.last[MenuItemId::reportError].hidden);
    EXPECT_EQ(controller->consecutiveReportFailures(), 0);
}

// A certificate brought into the store starts a run only when the last run missed one, decided
// by the stored kind: the wording of the message plays no part.
TEST_F(StatusMenuControllerTest, AChangedIdentityStoreStartsARunOnlyAfterAMissingCertificate) {
    const struct {
        const char* what;
        const char* errorKey;
        const char* kindKey;
        std::optional<Error> error;
        bool starts;
    } cases[] = {
        {"no error", Settings::Keys::lastError, Settings::Keys::lastErrorKind, std::nullopt, false},
        {"backup: none", Settings::Keys::lastError, Settings::Keys::lastErrorKind, AppError::noIdentity(), true},
        {"backup: too open", Settings::Keys::lastError, Settings::Keys::lastErrorKind,
         AppError::identityTooOpen("/x.pem"), true},
        {"reports: protected", Settings::Keys::lastReportError, Settings::Keys::lastReportErrorKind,
         AppError::identityProtected("/x.p12"), true},
        {"backup: server", Settings::Keys::lastError, Settings::Keys::lastErrorKind, AppError::http(503), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All four keys are cleared for each case, so an earlier case's kind cannot decide this
        // one.
        for (const char* key : {Settings::Keys::lastError, Settings::Keys::lastErrorKind,
                                Settings::Keys::lastReportError, Settings::Keys::lastReportErrorKind})
            settings.setObject(key, std::nullopt);
        if (c.error) {
            // The message names no certificate problem, so only the stored kind can decide.
            settings.setObject(c.errorKey, "anders formuliert");
            settings.setObject(c.kindKey, errorKind(*c.error));
        }
        const int before = backup.starts;
        controller->identityStoreChanged();
        EXPECT_EQ(backup.starts - before, c.starts ? 1 : 0);
        // Any started run is finished, with its report run, so the next case starts with both
        // runners idle.
        if (backup.isRunning())
            backup.finish(SyncOutcome::upToDate(backupManifest()));
        if (reports.activity() == ReportActivity::syncing)
            reports.finish(ReportOutcome::upToDate(reportManifest(1), home / "set"));
    }
}

TEST_F(StatusMenuControllerTest, CommandsDoNothingWhileTheirServiceIsBusy) {
    controller->syncNow();
    // After the second syncNow, starts stays at 1. The sync item is disabled and the last-check
    // line shows the running state.
    controller->syncNow();
    EXPECT_EQ(backup.starts, 1);
    EXPECT_FALSE(view.last[MenuItemId::sync].enabled);
    EXPECT_EQ(view.last[MenuItemId::lastCheck].title, "Synchronisiere …");

    backup.finish(failure()); // the follow-up report run (syncing) starts
    // While the follow-up syncing run is held, the report command records no new activity.
    controller->downloadReport();
    EXPECT_EQ(reports.activities, std::vector<ReportActivity>{ReportActivity::syncing});
    reports.finish(ReportOutcome::empty(reportManifest(0)));
    controller->downloadReport();
    // Of two commands issued once idle, only one generating run is recorded.
    controller->downloadReport();
    EXPECT_EQ(reports.activities, (std::vector<ReportActivity>{ReportActivity::syncing, ReportActivity::generating}));
}

TEST_F(StatusMenuControllerTest, OpeningAMissingFolderCreatesItWithItsParents) {
    // Three levels below home and absent. Opening it creates the whole chain before handing it to
    // the shell.
    const auto folder = home / "a/b/backups";
    settings.setObject(Settings::Keys::backupFolderPath, folder.string());
    controller->openBackupFolder();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(shell.opened, std::vector<std::filesystem::path>{folder});
}

TEST_F(StatusMenuControllerTest, ChangingTheBackupFolder) {
    const auto original = settings.backupFolder();
    // Cancelled: nothing changes and no run starts; the chooser starts in the parent of the
    // folder that does not exist yet.
    controller->changeBackupFolder();
    EXPECT_EQ(shell.chooserMessages.back(), "Ordner für die Datenbank-Backups wählen");
    EXPECT_EQ(shell.chooserStarts.back(), original.parent_path());
    EXPECT_EQ(settings.backupFolder(), original);
    EXPECT_EQ(backup.starts, 0);

    // Chosen: stored and a manual run starts.
    shell.choice = home / "Sicherungen";
    // A chosen folder is stored and starts a run.
    controller->changeBackupFolder();
    EXPECT_EQ(settings.backupFolder(), home / "Sicherungen");
    EXPECT_EQ(backup.starts, 1);

    // Chosen while that run is in progress: stored, no second run.
    shell.choice = home / "Andere";
    // Once the current folder exists, the chooser starts in it rather than in its parent.
    std::filesystem::create_directories(home / "Sicherungen");
    controller->changeBackupFolder();
    EXPECT_EQ(shell.chooserStarts.back(), home / "Sicherungen");
    EXPECT_EQ(settings.backupFolder(), home / "Andere");
    EXPECT_EQ(backup.starts, 1);
    backup.finish(SyncOutcome::upToDate(backupManifest()));
    // Only that one run finishes. It was started manually, so "up to date" is announced.
    ASSERT_EQ(notifier.titles(), std::vector<std::string>{"Backup ist aktuell"});
}

TEST_F(StatusMenuControllerTest, StartAtLoginFollowsTheEntryOnDisk) {
    // Toggling writes the autostart entry, and the check mark follows the file on disk.
    controller->toggleLogin();
    EXPECT_TRUE(std::filesystem::exists(launchAgent.entryPath()));
    EXPECT_EQ(view.last[MenuItemId::login].checked, std::optional<bool>(true));

    // Removed outside the program: the next refresh clears the mark.
    std::filesystem::remove(launchAgent.entryPath());
    controller->refresh();
    EXPECT_EQ(view.last[MenuItemId::login].checked, std::optional<bool>(false));

    // A folder that cannot be written: an alert, and the mark still tells the truth.
    std::filesystem::remove_all(home / ".config/autostart");
    // A file in place of the autostart folder makes writing the entry fail.
    test::writeFile(home / ".config/autostart", "a file where the folder should be");
    controller->toggleLogin();
    ASSERT_EQ(shell.alerts.size(), 1u);
    // The alert's message comes before " / ", and the informative text follows it.
    EXPECT_EQ(shell.alerts[0].rfind("„Beim Anmelden starten“ konnte nicht geändert werden. / ", 0), 0u);
    EXPECT_EQ(view.last[MenuItemId::login].checked, std::optional<bool>(false));
}

TEST_F(StatusMenuControllerTest, OneAboutBoxAtATime) {
    int nested = 0;
    // Each open box tries one more showAbout, which the controller ignores while a box is open.
    // Two top-level calls therefore give two boxes and two nested attempts, with no recursion.
    shell.whileAboutIsOpen = [&] {
        ++nested;
        controller->showAbout(); // chosen again from the menu while the box is open
    };
    controller->showAbout();
    controller->showAbout();
    EXPECT_EQ(nested, 2);
    ASSERT_EQ(shell.abouts.size(), 2u);
    const std::string& about = shell.abouts[0];
    // The box begins with name, version and build.
    EXPECT_EQ(about.rfind("Vendaro Backup\nVersion 1.2.0 (Build 7)\n\n", 0), 0u) << about;
    // The server line shows only the host, without scheme or port, and %YEAR% becomes the year of
    // kNow.
    EXPECT_NE(about.find("\nServer: backup.example.de\n\n© 2025-2026 Vendaro"), std::string::npos) << about;
}

TEST_F(StatusMenuControllerTest, QuitAndInformationLines) {
    // An information line does nothing when performed, and quit reaches the shell once.
    controller->perform(MenuItemId::lastBackup);
    EXPECT_EQ(shell.quits, 0);
    controller->perform(MenuItemId::quit);
    EXPECT_EQ(shell.quits, 1);
}

// The menu judges by the same state as --status: a backup cut short on the disk since it was
// downloaded shows as damaged, a certificate near its end as a warning line of its own.
TEST_F(StatusMenuControllerTest, TheMenuJudgesTheDiskTheRunsAndTheCertificate) {
    const std::filesystem::path path = settings.backupFolder() / "a.sql.gz";
    settings.setObject(Settings::Keys::lastBackupFilename, std::string("a.sql.gz"));
    settings.setLastBackupCreated(kNow - 3h);
    // The file on disk is 5 bytes while the run history recorded 10, so the menu judges it cut
    // short.
    test::writeFile(path, "short");
    RunHistory runs{home / "state/runs.json"};
    runs.recordSuccess(kNow - 1h, path, 10);
    StatusMenuController::Parts judged = parts();
    // parts() leaves runs and certificate unset, so this test supplies them and rebuilds the
    // controller.
    judged.runs = &runs;
    judged.certificate = [] {
        // Valid until 120 hours after kNow, which the menu shows as a separate warning line.
        return std::optional(ClientCertificate{.name = "buero.pem", .notBefore = kNow - 24h, .notAfter = kNow + 120h});
    };
    controller = std::make_unique<StatusMenuController>(std::move(judged));

    const MenuItemState& damaged = view.last[MenuItemId::damaged];
    EXPECT_FALSE(damaged.hidden);
    EXPECT_EQ(damaged.title, "\u26A0\uFE0E Neuestes Backup beschädigt – kein lesbares Backup");
    EXPECT_NE(damaged.toolTip->find("Datei ist abgeschnitten"), std::string::npos) << *damaged.toolTip;
    EXPECT_FALSE(view.last[MenuItemId::certificate].hidden);
    EXPECT_EQ(view.last.icon, StatusIconKind::attention);

    // Writing exactly ten bytes, the recorded size, hides the damaged line on refresh.
    test::writeFile(path, "ten bytes!"); // as downloaded
    controller->refresh();
    EXPECT_TRUE(view.last[MenuItemId::damaged].hidden);
}

TEST_F(StatusMenuControllerTest, CompletionsAfterTheControllerIsGone) {
    controller->startSync(SyncTrigger::timer);
    controller.reset();
    // The controller is gone while the run was held, and its completion must not start a report
    // run.
    backup.finish(failure()); // nothing happens, in particular no report run
    EXPECT_TRUE(reports.activities.empty());

    controller = std::make_unique<StatusMenuController>(parts());
    controller->downloadReport();
    controller.reset();
    // The report command's completion runs after the controller is gone, and its outcome is still
    // posted.
    reports.finish(ReportOutcome::empty(reportManifest(0)));
    // The user asked: the answer still reaches them.
    EXPECT_EQ(notifier.titles(), std::vector<std::string>{"Keine Verkäufe"});
}

} // namespace
} // namespace vendaro
