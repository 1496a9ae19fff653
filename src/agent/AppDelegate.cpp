#include "agent/AppDelegate.h"

#include <system_error>

namespace vendaro {

AppDelegate::AppDelegate(Parts parts) : parts_(std::move(parts)) {}

void AppDelegate::applicationDidFinishLaunching() {
    parts_.notifier.setUp();
    DesktopShell& shell = parts_.shell;
    parts_.notifier.setOnActivate([&shell](std::optional<std::filesystem::path> file) {
        // A file deleted since the notification was shown is not worth an error.
        std::error_code error;
        if (file && std::filesystem::exists(*file, error))
            shell.revealInFileViewer(*file);
    });

    // Start at login is switched on by the program once; afterwards only the user changes it,
    // so a failed first write is not tried again. Settings that cannot be read say nothing of
    // an earlier launch: the user may have switched it off.
    Settings& settings = parts_.settings;
    if (settings.readError() || settings.boolForKey(Settings::Keys::initialSetupDone)) {
        parts_.launchAgent.refreshIfNeeded();
    } else {
        (void)parts_.launchAgent.setEnabled(true);
        settings.setObject(Settings::Keys::initialSetupDone, true);
    }

    parts_.scheduler.setSyncEntry(parts_.createStatusMenu());
    parts_.observeWake();
    parts_.scheduler.scheduleAfterLaunch();
}

} // namespace vendaro
