#include "login/LaunchAgent.h"

#include "base/FileOps.h"
#include "base/ProductIdentity.h"
#include "base/XdgPaths.h"
#include "login/DesktopEntry.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <unistd.h>

namespace vendaro {

namespace {

// What the user's session settings did to the entry: GNOME switches an entry off with
// X-GNOME-Autostart-enabled=false, Xfce and KDE with Hidden=true, both without deleting it.
struct SessionSwitch {
    bool hidden = false;
    bool gnomeDisabled = false;
};

SessionSwitch sessionSwitch(const DesktopEntry& entry) {
    return {entry.string("Hidden") == "true", entry.string("X-GNOME-Autostart-enabled") == "false"};
}

// Whether the entry starts this executable the way the program writes it. The on/off switch
// may hold either value (the user's choice in the session settings); Name and Comment may
// have been edited there too, so only their presence counts.
bool startsExecutable(const DesktopEntry& entry, const std::filesystem::path& executable) {
    const auto enabled = entry.string("X-GNOME-Autostart-enabled");
    const auto terminal = entry.string("Terminal");
    const auto name = entry.string("Name");
    const auto exec = entry.string("Exec");
    if (entry.string("Type") != "Application" || !name || name->empty() || !exec ||
        (enabled != "true" && enabled != "false") || (terminal && *terminal != "false"))
        return false;
    const auto arguments = DesktopEntry::execArguments(*exec);
    // Byte equality: the launcher executes exactly these bytes.
    return arguments && !arguments->empty() && arguments->front() == executable.string();
}

Result<std::string> entryText(const std::filesystem::path& executable, SessionSwitch keep) {
    const std::string program = executable.string();
    // GLib and KIO look for the program under its Exec spelling before they turn "%%" back
    // into "%", so they would drop such an entry without a word: better to say so now.
    if (program.find('%') != std::string::npos)
        return SystemError::posix(EINVAL);
    DesktopEntry entry;
    entry.setString("Type", "Application");
    entry.setString("Name", kProductName);
    entry.setString("Comment",
                    "Lädt das tägliche Datenbank-Backup und die Verkaufsberichte vom Vendaro Server herunter");
    if (!entry.setString("Exec", DesktopEntry::quoteExecArgument(program)))
        return SystemError::posix(EINVAL); // not UTF-8 or a control character: no entry can name it
    entry.setString("Icon", kProgramIdentifier);
    entry.setString("Terminal", "false");
    entry.setString("X-GNOME-Autostart-enabled", keep.gnomeDisabled ? "false" : "true");
    if (keep.hidden)
        entry.setString("Hidden", "true");
    return entry.text();
}

Status writeEntry(const std::filesystem::path& entryPath, const std::filesystem::path& executable, SessionSwitch keep) {
    auto text = entryText(executable, keep);
    if (!text)
        return text.error();
    std::error_code error;
    std::filesystem::create_directories(entryPath.parent_path(), error);
    if (error)
        return SystemError::fromErrorCode(error);
    if (const auto written = writeFileAtomically(entryPath, text.value()))
        return SystemError::fromErrorCode(written);
    return success();
}

} // namespace

LaunchAgent::LaunchAgent() : LaunchAgent(defaultEntryPath(), [] { return runningExecutable(); }) {}

std::optional<std::filesystem::path> LaunchAgent::runningExecutable(const std::filesystem::path& link) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(link, error);
    if (error || !target.is_absolute())
        return std::nullopt;
    if (std::filesystem::exists(target, error))
        return target;
    // The kernel's name for a replaced file; the new file at <path> is the one to start at the
    // next login.
    constexpr std::string_view deletedSuffix = " (deleted)";
    std::string text = target.string();
    if (text.ends_with(deletedSuffix)) {
        text.resize(text.size() - deletedSuffix.size());
        if (std::filesystem::exists(text, error))
            return std::filesystem::path(text);
    }
    return std::nullopt;
}

LaunchAgent::LaunchAgent(std::filesystem::path entryPath, ExecutableLookup executable)
    : entryPath_(std::move(entryPath)), executable_(std::move(executable)) {}

std::filesystem::path LaunchAgent::defaultEntryPath() {
    return configHome() / "autostart" / (std::string(kProgramIdentifier) + ".desktop");
}

std::optional<std::filesystem::path> LaunchAgent::launchableExecutablePath() const {
    if (!executable_)
        return std::nullopt;
    auto path = executable_();
    if (!path || !path->is_absolute())
        return std::nullopt;
    const std::string text = path->string();
    if (text.find("/AppTranslocation/") != std::string::npos || text.find("/.mount_") != std::string::npos)
        return std::nullopt;
    return path;
}

Status LaunchAgent::setEnabled(bool enabled) {
    if (!enabled) {
        // unlink, not remove: a folder at the entry's place is not the program's to delete.
        if (::unlink(entryPath_.c_str()) != 0 && errno != ENOENT)
            return SystemError::posix(errno);
        return success();
    }
    const auto executable = launchableExecutablePath();
    if (!executable)
        return success();
    return writeEntry(entryPath_, *executable, {});
}

bool LaunchAgent::isEnabled() const {
    if (!entryExists())
        return false;
    // Switched off in the session settings: the session will not start it, so neither does the
    // menu show it on. An entry that cannot be read counts as on; the next launch repairs it.
    if (const auto text = readWholeFile(entryPath_)) {
        if (const auto entry = DesktopEntry::parse(*text)) {
            const SessionSwitch off = sessionSwitch(*entry);
            return !off.hidden && !off.gnomeDisabled;
        }
    }
    return true;
}

bool LaunchAgent::entryExists() const {
    std::error_code error;
    return std::filesystem::exists(entryPath_, error);
}

void LaunchAgent::refreshIfNeeded() {
    if (!entryExists()) // an entry that is switched off is repaired all the same, and stays off
        return;
    const auto executable = launchableExecutablePath();
    if (!executable)
        return;
    SessionSwitch keep;
    if (const auto text = readWholeFile(entryPath_)) {
        if (const auto entry = DesktopEntry::parse(*text)) {
            if (startsExecutable(*entry, *executable))
                return;
            keep = sessionSwitch(*entry);
        }
    }
    (void)writeEntry(entryPath_, *executable, keep); // reports nothing: the next launch tries again
}

} // namespace vendaro
