#pragma once

#include "app/SyncScheduler.h"
#include "login/LaunchAgent.h"
#include "settings/Settings.h"
#include "ui/DesktopShell.h"
#include "ui/Notifier.h"

#include <functional>

namespace vendaro {

// The start-up of the agent once its event loop runs: notifications with their click handler,
// start at login on the very first launch (repaired on later ones), the status menu, wake
// observation and the hourly schedule. Plain C++: the Qt pieces come in through the core's
// interfaces. The single-instance check happens before, in main, since a second copy must not
// even read the settings. Main queue only.
class AppDelegate {
public:
    struct Parts {
        Settings& settings;
        Notifier& notifier;
        DesktopShell& shell;
        LaunchAgent& launchAgent;
        SyncScheduler& scheduler;
        // Creates the status menu (kept by the caller for the life of the process) and returns
        // its sync entry.
        std::function<SyncScheduler::SyncEntry()> createStatusMenu;
        // Starts watching for wake from sleep, calling scheduler.didWake().
        std::function<void()> observeWake;
    };

    explicit AppDelegate(Parts parts);

    void applicationDidFinishLaunching();

private:
    Parts parts_;
};

} // namespace vendaro
