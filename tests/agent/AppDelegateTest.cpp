/*
 * Tests the launch sequence of AppDelegate against a real JSON settings file in a temporary home,
 * a manual queue that stands for time, and recording fakes for the notifier and the shell. Each
 * call of launch builds a fresh delegate on the same settings, autostart entry and queue, so a
 * later launch in one test sees what earlier ones left on disk. The status-menu factory counts its
 * calls and returns a sink that records each sync trigger the scheduler fires. Tests then advance
 * the queue to see when the launch run arrives, and check the entry file, the setup flag and the
 * revealed paths.
 */
#include "agent/AppDelegate.h"
#include "settings/JsonSettingsFile.h"
#include "support/ManualQueue.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace vendaro {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Counts setUp calls and keeps the activation handler, so a test can play a notification click by
// calling onActivate itself; posted notifications are dropped.
class RecordingNotifier final : public Notifier {
public:
    void setUp() override { ++setUps; }
    void post(const std::string&, const std::string&, const std::optional<std::filesystem::path>&) override {}
    void setOnActivate(ActivateHandler handler) override { onActivate = std::move(handler); }
    int setUps = 0;
    ActivateHandler onActivate;
};

// Records only the paths handed to revealInFileViewer; chooseFolder answers as a cancelled chooser
// would.
class RevealingShell final : public DesktopShell {
public:
    void openURL(const std::filesystem::path&) override {}
    void revealInFileViewer(const std::filesystem::path& path) override { revealed.push_back(path); }
    std::optional<std::filesystem::path> chooseFolder(const std::string&, const std::filesystem::path&) override {
        return std::nullopt;
    }
    void showAlert(const std::string&, const std::string&) override {}
    void showAbout(const std::string&, const std::string&) override {}
    void quit() override {}
    std::vector<std::filesystem::path> revealed;
};

class AppDelegateTest : public ::testing::Test {
protected:
    // One launch of the program, with the launch run left pending on the queue.
    void launch() {
        // The delegate lives only until launch returns, yet the launch run it schedules stays on
        // mainQueue and still reaches triggers through the captured this, as the first test shows.
        AppDelegate delegate({.settings = settings,
                              .notifier = notifier,
                              .shell = shell,
                              .launchAgent = launchAgent,
                              .scheduler = scheduler,
                              .createStatusMenu =
                                  [this] {
                                      ++statusMenus;
                                      return [this](SyncTrigger trigger) { triggers.push_back(trigger); };
                                  },
                              .observeWake = [this] { ++wakeObservers; }});
        // The launch work runs as a task on the manual queue, the way it would run on the main
        // queue.
        mainQueue.runAsTask([&] { delegate.applicationDidFinishLaunching(); });
    }

    TempDir home;
    JsonSettingsFile store{home / ".config/settings.json"};
    Settings settings{store, home / "Downloads"};
    RecordingNotifier notifier;
    RevealingShell shell;
    // The launch agent's lambda reads executable through this, so changing it between launches
    // changes the program the entry names.
    std::filesystem::path executable = home / "opt/vendaro/vendaro-backup";
    std::filesystem::path entry = home / ".config/autostart/de.vendaro.Backup.desktop";
    LaunchAgent launchAgent{entry, [this] { return std::optional(executable); }};
    test::ManualQueue mainQueue;
    SyncScheduler scheduler{mainQueue};
    std::vector<SyncTrigger> triggers;
    int statusMenus = 0;
    int wakeObservers = 0;
};

TEST_F(AppDelegateTest, FirstLaunchSwitchesStartAtLoginOnAndSchedulesTheLaunchRun) {
    launch();
    EXPECT_EQ(notifier.setUps, 1);
    EXPECT_EQ(statusMenus, 1);
    EXPECT_EQ(wakeObservers, 1);
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_TRUE(settings.boolForKey(Settings::Keys::initialSetupDone));

    // The launch run is due 15 seconds after launch: at 14 s nothing has fired, and one more
    // second brings exactly one launch trigger.
    mainQueue.advance(14s);
    EXPECT_TRUE(triggers.empty());
    mainQueue.advance(1s);
    EXPECT_EQ(triggers, std::vector<SyncTrigger>{SyncTrigger::launch});
}

TEST_F(AppDelegateTest, AFailedFirstWriteIsNotTriedAgain) {
    // A file where the autostart folder should be: the entry cannot be written.
    test::writeFile(home / ".config/autostart", "");
    launch();
    // The setup flag is set although the entry could not be written, so the next launch, with the
    // blocking file gone, does not count as a first launch.
    EXPECT_TRUE(settings.boolForKey(Settings::Keys::initialSetupDone));

    std::filesystem::remove(home / ".config/autostart");
    launch();
    EXPECT_FALSE(std::filesystem::exists(entry)) << "a later launch only repairs an existing entry";
}

// Settings that could not be read (no permission, an I/O error) read as empty: taken for a first
// launch, they would switch start at login on again after the user switched it off.
TEST_F(AppDelegateTest, UnreadableSettingsAreNoFirstLaunch) {
    // Every read finds nothing, and both the write and readError report permission denied.
    struct UnreadableStore final : KeyValueStore {
        std::optional<SettingValue> object(std::string_view) override { return std::nullopt; }
        std::error_code setObjects(SettingChanges) override { return readError(); }
        std::error_code readError() override { return std::make_error_code(std::errc::permission_denied); }
    } unreadable;
    Settings unreadableSettings(unreadable, home / "Downloads");
    AppDelegate delegate(
        {.settings = unreadableSettings,
         .notifier = notifier,
         .shell = shell,
         .launchAgent = launchAgent,
         .scheduler = scheduler,
         .createStatusMenu = [this] { return [this](SyncTrigger trigger) { triggers.push_back(trigger); }; },
         .observeWake = [] {}});
    mainQueue.runAsTask([&] { delegate.applicationDidFinishLaunching(); });

    // No entry is written: unreadable settings do not make this a first launch.
    EXPECT_FALSE(std::filesystem::exists(entry));
    mainQueue.advance(15s);
    EXPECT_EQ(triggers, std::vector<SyncTrigger>{SyncTrigger::launch}) << "the launch run still says what is wrong";
}

TEST_F(AppDelegateTest, LaterLaunchesRepairAnEntryThatNamesAMovedProgram) {
    launch();
    const std::string first = test::readFile(entry);
    executable = home / "elsewhere/vendaro-backup";
    launch();
    const std::string second = test::readFile(entry);
    EXPECT_NE(first, second);
    EXPECT_NE(second.find("elsewhere"), std::string::npos);

    // Switched off by the user: stays off.
    std::filesystem::remove(entry);
    launch();
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(AppDelegateTest, ANotificationClickRevealsOnlyAFileThatStillExists) {
    launch();
    const auto kept = home / "Downloads/vendaro_backup/kept.sql.gz";
    test::writeFile(kept, "x");
    // A click without a file and a click on a file that no longer exists reveal nothing; only kept
    // reaches revealInFileViewer.
    notifier.onActivate(std::nullopt);
    notifier.onActivate(home / "Downloads/vendaro_backup/deleted.sql.gz");
    notifier.onActivate(kept);
    EXPECT_EQ(shell.revealed, std::vector<std::filesystem::path>{kept});
}

} // namespace
} // namespace vendaro
