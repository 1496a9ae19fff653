#pragma once

#include "net/Result.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace vendaro {

// Start at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/de.vendaro.Backup.desktop.
// Enabled means the entry exists; its contents do not matter for that. The program never asks
// the session manager anything: a written entry takes effect at the next login, and removing it
// does not stop the running program. Main queue only.
class LaunchAgent {
public:
    // Where the running executable lives (/proc/self/exe), or none.
    using ExecutableLookup = std::function<std::optional<std::filesystem::path>()>;

    // The entry of the current user and the running executable.
    LaunchAgent();
    LaunchAgent(std::filesystem::path entryPath, ExecutableLookup executable);

    // $XDG_CONFIG_HOME/autostart/de.vendaro.Backup.desktop, else ~/.config/autostart/...
    static std::filesystem::path defaultEntryPath();

    const std::filesystem::path& entryPath() const { return entryPath_; }

    // The executable's absolute path; none when it is unknown or runs from a temporary mount
    // (a path containing "/AppTranslocation/" or "/.mount_"), where an entry would not survive.
    std::optional<std::filesystem::path> launchableExecutablePath() const;

    // true: writes the entry atomically (nothing, successfully, when there is no launchable
    // path); false: removes it (success when there is none). A failure is the system's error.
    Status setEnabled(bool enabled);
    bool isEnabled() const;

    // Rewrites an existing entry that does not start this executable (moved program, unreadable
    // or malformed entry); leaves an entry whose keys already match untouched. Reports nothing.
    void refreshIfNeeded();

private:
    std::filesystem::path entryPath_;
    ExecutableLookup executable_;
};

} // namespace vendaro
