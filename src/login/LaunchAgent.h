#pragma once

#include "errors/Result.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace vendaro {

// Start at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/de.vendaro.Backup.desktop.
// Enabled means the entry exists and the user has not switched it off in the session settings
// (Hidden=true, X-GNOME-Autostart-enabled=false); enabling writes it switched on. The program
// never asks the session manager anything: a written entry takes effect at the next login, and
// removing it does not stop the running program. Main queue only.
class LaunchAgent {
public:
    // Where the running executable lives (/proc/self/exe), or none.
    using ExecutableLookup = std::function<std::optional<std::filesystem::path>()>;

    // The entry of the current user and the running executable.
    LaunchAgent();
    LaunchAgent(std::filesystem::path entryPath, ExecutableLookup executable);

    // $XDG_CONFIG_HOME/autostart/de.vendaro.Backup.desktop, else ~/.config/autostart/...
    static std::filesystem::path defaultEntryPath();

    // The default lookup: the target of link when it exists. A program replaced while it runs
    // (a package upgrade) shows as "<path> (deleted)"; then <path>, the new file, when it exists.
    static std::optional<std::filesystem::path> runningExecutable(const std::filesystem::path& link = "/proc/self/exe");

    const std::filesystem::path& entryPath() const { return entryPath_; }

    // The executable's absolute path; none when it is unknown or runs from a temporary mount
    // (a path containing "/AppTranslocation/" or "/.mount_"), where an entry would not survive.
    std::optional<std::filesystem::path> launchableExecutablePath() const;

    // true: writes the entry atomically (nothing, successfully, when there is no launchable
    // path); false: removes it (success when there is none). A failure is the system's error,
    // EINVAL for a path that no entry can name so that launchers accept it (not UTF-8, a
    // control character other than line feed, tab and carriage return, or a "%").
    Status setEnabled(bool enabled);
    bool isEnabled() const;

    // Rewrites an existing entry that does not start this executable (moved program, unreadable
    // or malformed entry, a key the program writes missing); leaves an entry whose keys already
    // match untouched. An entry the user switched off in the session settings (Hidden=true or
    // X-GNOME-Autostart-enabled=false) counts as matching and stays off when it is rewritten.
    // Reports nothing.
    void refreshIfNeeded();

private:
    bool entryExists() const;

    std::filesystem::path entryPath_;
    ExecutableLookup executable_;
};

} // namespace vendaro
