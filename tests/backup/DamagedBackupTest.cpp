// Damaged dumps through whole runs: the real service against the loopback server, its outcome
// handed to the real status menu controller, the verdicts in a real state file.
#include "DumpCases.h"

#include "backup/BackupVerdicts.h"
#include "backup/SyncService.h"
#include "base/SerialQueue.h"
#include "support/GzipData.h"
#include "support/RecordingNotifier.h"
#include "support/ServiceFixture.h"
#include "support/TestData.h"
#include "ui/StatusMenuController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vendaro {
namespace {

using namespace test;

// A shell whose every action does nothing and whose folder chooser returns none, so the controller
// never blocks on the desktop.
class IdleShell final : public DesktopShell {
public:
    void openURL(const std::filesystem::path&) override {}
    void revealInFileViewer(const std::filesystem::path&) override {}
    std::optional<std::filesystem::path> chooseFolder(const std::string&, const std::filesystem::path&) override {
        return std::nullopt;
    }
    void showAlert(const std::string&, const std::string&) override {}
    void showAbout(const std::string&, const std::string&) override {}
    void quit() override {}
};

// Keeps only the last model applied, so each check reads what the menu showed after the latest
// run.
class RecordingView final : public StatusMenuView {
public:
    void apply(const MenuModel& model) override { last = model; }
    MenuModel last;
};

// The report runs that follow every backup run are not this test's matter.
class NoReports final : public ReportRunner {
public:
    // Never calls its completion and always reports idle, so no report run adds to the log or the
    // notifications.
    void run(ReportActivity, std::function<void(ReportOutcome)>) override {}
    ReportActivity activity() const override { return ReportActivity::idle; }
};

// The real service; ends the test's main loop once the controller has handled the outcome.
class QuittingRunner final : public BackupRunner {
public:
    QuittingRunner(SyncService& service, RunLoop& loop) : service_(service), loop_(loop) {}
    // The main loop quits only after the controller's completion has returned, so each night sees
    // the menu and the notifications as that run left them.
    void sync(std::function<void(SyncOutcome)> completion) override {
        service_.sync([this, completion](SyncOutcome outcome) {
            completion(outcome);
            loop_.quit();
        });
    }
    bool isRunning() const override { return service_.isRunning(); }

private:
    SyncService& service_;
    RunLoop& loop_;
};

// The controller is built in the constructor body, after every member it borrows. It is declared
// last, so it is destroyed first.
class DamagedBackupTest : public ServiceFixture {
protected:
    DamagedBackupTest() {
        // The verdicts are handed to the service before the controller reads the services' state.
        service.setVerdicts(verdicts);
        // The controller reads the services' state as it starts: on the main queue, as in the agent.
        controller = onMainQueue([&] {
            return std::make_unique<StatusMenuController>(StatusMenuController::Parts{
                .settings = settings,
                .syncService = runner,
                .reportService = reports,
                .notifier = notifier,
                .shell = shell,
                .view = view,
                .launchAgent = launchAgent,
                .clock = clock,
                .home = home.path(),
                .about = {.version = "1", .build = "1", .serverURL = Url("https://x.example:8443")},
                .verdicts = &verdicts});
        });
    }

    // Night n (1-based) publishes bytes as its backup; created that night, so never stale.
    std::filesystem::path night(int n, const std::string& bytes) {
        // The night is written with two digits: night 3 gives vendaro_2026-11-03.sql.gz and night
        // 10 gives vendaro_2026-11-10.sql.gz.
        const std::string name = "vendaro_2026-11-" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".sql.gz";
        server.putFile("backup/" + name, bytes);
        // Night 3 gives 2026-12-07T00:03:00Z and night 10 gives 2026-12-07T01:00:00Z, so later
        // nights are created later.
        const std::string created = "2026-12-07T0" + std::to_string(n / 10) + ":" +
                                    std::string(n % 10 < 10 ? "0" : "") + std::to_string(n % 10) + ":00Z";
        // The manifest carries the hash and size of the bytes as given, so a damaged dump still
        // downloads correctly and only testing its contents finds the damage.
        server.putFile("backup/manifest.json", R"({"filename": ")" + name + R"(", "sha256": ")" + sha256Of(bytes) +
                                                   R"(", "size": )" + std::to_string(bytes.size()) +
                                                   R"(, "created": ")" + created + R"("})");
        // The run is started by the controller on the main loop, as a timer tick would start it.
        mainLoop.post([&] { controller->startSync(SyncTrigger::timer); });
        // Ends the loop after 120 s if the run never finishes, so a stuck run fails the checks
        // instead of hanging the test.
        mainLoop.postAfter(std::chrono::seconds(120), [&] { mainLoop.quit(); });
        mainLoop.run();
        // The path the run should have installed the backup at.
        return settings.backupFolder() / name;
    }

    const MenuItemState& damagedLine() { return view.last[MenuItemId::damaged]; }
    // The files the service records as downloaded, oldest first; an unset key gives an empty list.
    std::vector<std::string> downloaded() {
        return settings.stringArrayForKey(Settings::Keys::downloadedFiles).value_or(StringList{});
    }

    BackupVerdicts verdicts{home / ".local/state/de.vendaro.Backup/backups.json"};
    // Uses the fixture's client and main loop, a serial work queue and a lock folder under the
    // test home.
    SyncService service{settings,
                        *client,
                        mainLoop,
                        std::make_unique<SerialQueue>("Halvora.sync"),
                        log,
                        clock,
                        home / ".config/de.vendaro.Backup/locks"};
    QuittingRunner runner{service, mainLoop};
    NoReports reports;
    RecordingNotifier notifier;
    IdleShell shell;
    RecordingView view;
    // A launch agent whose executable lookup finds nothing.
    LaunchAgent launchAgent{home / ".config/autostart/x.desktop",
                            [] { return std::optional<std::filesystem::path>(); }};
    std::unique_ptr<StatusMenuController> controller;
};

// Each dump case becomes one night, and later checks rely on the order of dumpCases().
TEST_F(DamagedBackupTest, EachDumpIsInstalledTestedAndShown) {
    int n = 0;
    std::optional<std::string> lastReadable;
    for (const DumpCase& dump : dumpCases()) {
        SCOPED_TRACE(dump.name);
        // Taken before the run, to prove the run posted exactly one notification.
        const std::size_t postedBefore = notifier.posted.size();
        const auto path = night(++n, dump.bytes);

        // Even a damaged dump is installed byte for byte.
        EXPECT_EQ(readFile(path), dump.bytes) << "installed whatever the test found";
        // A damaged backup leaves no lastError, since the run itself succeeded.
        EXPECT_FALSE(settings.stringForKey(Settings::Keys::lastError));
        const auto entry = verdicts.find(path);
        ASSERT_TRUE(entry) << "a verdict is recorded";
        ASSERT_EQ(notifier.posted.size(), postedBefore + 1) << "one announcement";
        const Posted& posted = notifier.posted.back();
        EXPECT_EQ(posted.file, path);

        // For cases expecting damaged, only unreadability is required and the kind of damage may
        // vary; other cases must match the verdict code exactly.
        if (dump.expected == "damaged")
            EXPECT_FALSE(entry->verdict.readable());
        else
            EXPECT_EQ(verdictCode(entry->verdict), dump.expected);

        // A readable backup clears the damaged line and the attention icon that an earlier damaged
        // night may have set.
        if (entry->verdict.readable()) {
            lastReadable = path.filename().string();
            EXPECT_EQ(posted.title, "Neues Backup heruntergeladen");
            EXPECT_TRUE(damagedLine().hidden);
            EXPECT_EQ(view.last.icon, StatusIconKind::normal);
            continue;
        }
        EXPECT_EQ(posted.title, "Backup beschädigt");
        EXPECT_NE(posted.body.find(path.filename().string()), std::string::npos) << posted.body;
        EXPECT_NE(posted.body.find(damageText(*entry->verdict.damage)), std::string::npos) << posted.body;
        // Readable cases come first in dumpCases(), so lastReadable is set by the time any damaged
        // one runs.
        if (lastReadable) { // the first cases are readable, so every damaged one names one kept
            EXPECT_NE(posted.body.find("Letztes gutes Backup: " + *lastReadable), std::string::npos) << posted.body;
        }
        EXPECT_FALSE(damagedLine().hidden);
        // The title begins with a warning sign in text presentation, followed by the
        // damaged-backup message that names the last good backup.
        EXPECT_TRUE(damagedLine().title.starts_with("\u26A0\uFE0E Neuestes Backup beschädigt – letztes gutes Backup: "))
            << damagedLine().title;
        // The line's tooltip repeats the notification body word for word.
        EXPECT_EQ(damagedLine().toolTip, posted.body);
        EXPECT_EQ(view.last.icon, StatusIconKind::attention);
        EXPECT_EQ(view.last.toolTip, "Vendaro Backup – bitte prüfen");
    }
    // A damaged backup is no failed run: a warning for monitoring, every other download news.
    const auto lines = log.lines();
    const auto priorities = log.priorities();
    ASSERT_EQ(lines.size(), priorities.size());
    bool damageLogged = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A damage line must have warning priority, and every other line must announce a download
        // at info priority.
        const bool damage = lines[i].starts_with("Halvora: backup damaged: ");
        damageLogged = damageLogged || damage;
        EXPECT_TRUE(damage || lines[i].starts_with("Halvora: backup downloaded: ")) << lines[i];
        EXPECT_EQ(priorities[i], damage ? SystemLog::Priority::warning : SystemLog::Priority::info) << lines[i];
    }
    EXPECT_TRUE(damageLogged);
}

// One good night, then eight damaged nights and one good night, to show that rotation keeps the
// last good backup beyond the usual count.
TEST_F(DamagedBackupTest, TheLastGoodBackupOutlivesEightDamagedNights) {
    const std::string good = gzipped(sqlDumpText(20000, true));
    const auto goodPath = night(1, good);
    // Half the good file cannot be read in full, so every following night is damaged.
    const std::string damaged = good.substr(0, good.size() / 2);
    for (int n = 2; n <= 9; ++n) {
        // The night number is appended so each night's file differs from the others.
        std::string bytes = damaged + std::to_string(n); // another file each night
        night(n, bytes);
    }
    EXPECT_TRUE(std::filesystem::exists(goodPath));
    // Nights 3 to 9 are the newest seven; the good night 1 is kept ahead of them, so night 2 is
    // the file rotated out.
    ASSERT_EQ(downloaded().size(), 8u) << "the newest seven and the last good one";
    EXPECT_EQ(downloaded().front(), goodPath.string());
    // Night 2's file is gone, and its verdict goes with it.
    EXPECT_FALSE(std::filesystem::exists(settings.backupFolder() / "vendaro_2026-11-02.sql.gz"));
    EXPECT_FALSE(verdicts.find(settings.backupFolder() / "vendaro_2026-11-02.sql.gz")) << "forgotten with its file";
    EXPECT_FALSE(damagedLine().hidden);
    EXPECT_NE(damagedLine().toolTip->find("vendaro_2026-11-01.sql.gz"), std::string::npos);

    // A new good backup makes night 1 no longer the last good one, so it is rotated out like any
    // other.
    const auto newGood = night(10, gzipped(sqlDumpText(30000, true)));
    EXPECT_FALSE(std::filesystem::exists(goodPath)) << "no longer the last good one";
    // With nothing held back, the list drops to the usual seven, nights 4 to 10.
    ASSERT_EQ(downloaded().size(), 7u);
    EXPECT_EQ(downloaded().back(), newGood.string());
    EXPECT_TRUE(damagedLine().hidden);
    EXPECT_EQ(view.last.icon, StatusIconKind::normal);
}

// Losing the state file loses knowledge, never a backup's good name.
TEST_F(DamagedBackupTest, AnUnreadableStateFileMeansNotTested) {
    // Night 1 is good and night 2 keeps only 100 bytes, which shows the damaged line.
    const std::string good = gzipped(sqlDumpText(20000, true));
    night(1, good);
    night(2, good.substr(0, 100));
    ASSERT_FALSE(damagedLine().hidden);
    // The state file must be readable by its owner only, with its folder set to 0700.
    struct stat info {};
    ASSERT_EQ(::stat(verdicts.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(verdicts.file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Overwrites the verdicts with text that is not JSON.
    writeFile(verdicts.file(), "{not json");
    // The refresh runs on the main queue, where the controller reads its state.
    onMainQueue([&] {
        controller->refresh();
        return true;
    });
    // With the verdicts unreadable, night 2 counts as not tested rather than damaged, so the
    // warning goes away.
    EXPECT_TRUE(damagedLine().hidden);
    EXPECT_EQ(view.last.icon, StatusIconKind::normal);
    // Eight more nights, each file made different by n trailing zero bytes; the downloaded list
    // still stops at seven.
    for (int n = 3; n <= 10; ++n)
        night(n, good + std::string(n, '\0'));
    EXPECT_EQ(downloaded().size(), 7u) << "rotation as before";
}

} // namespace
} // namespace vendaro
