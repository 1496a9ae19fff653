/*
 * Finds the per-user base directories from environment variables, falling back to paths under the
 * home directory, and finds the download folder by scanning a user-dirs.dirs file. Each function
 * reads the environment again on every call; downloadsFolder takes home and the config folder as
 * arguments instead of looking them up.
 */
#include "base/XdgPaths.h"

#include "base/FileOps.h"
#include "base/NormalPath.h"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace vendaro {

namespace {

// Only absolute values count: the base directory spec says to ignore relative ones.
std::filesystem::path absoluteFromEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value && value[0] == '/')
        return value;
    return {};
}

} // namespace

std::filesystem::path homeDirectory() {
    // HOME is used only when it is absolute; next comes the password database entry for the real
    // user ID, and "/" when that lookup yields nothing.
    if (auto home = absoluteFromEnv("HOME"); !home.empty())
        return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

std::filesystem::path configHome() {
    if (auto dir = absoluteFromEnv("XDG_CONFIG_HOME"); !dir.empty())
        return dir;
    return homeDirectory() / ".config";
}

std::filesystem::path stateHome() {
    if (auto dir = absoluteFromEnv("XDG_STATE_HOME"); !dir.empty())
        return dir;
    return homeDirectory() / ".local" / "state";
}

std::filesystem::path dataHome() {
    if (auto dir = absoluteFromEnv("XDG_DATA_HOME"); !dir.empty())
        return dir;
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path runtimeDirectory() {
    // There is no fallback here: an unset or relative value gives an empty path.
    return absoluteFromEnv("XDG_RUNTIME_DIR");
}

std::filesystem::path downloadsFolder(const std::filesystem::path& home, const std::filesystem::path& configDir) {
    const auto fallback = home / "Downloads";
    // A missing or unreadable file reads as empty text, which skips the loop and yields the
    // fallback.
    const std::string text = readWholeFile(configDir / "user-dirs.dirs").value_or("");
    for (std::size_t start = 0; start < text.size();) {
        std::size_t newline = text.find('\n', start);
        if (newline == std::string::npos)
            newline = text.size();
        const std::string line = text.substr(start, newline - start);
        start = newline + 1;
        // Lines have the form XDG_DOWNLOAD_DIR="$HOME/Downloads" or an absolute path.
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        // A line matches only if it begins exactly with the key, so commented or indented lines
        // are skipped; the first match decides and later lines are never read.
        if (line.rfind(key, 0) != 0)
            continue;
        const auto end = line.find('"', key.size());
        if (end == std::string::npos)
            return fallback;
        std::string value = line.substr(key.size(), end - key.size());
        std::filesystem::path resolved;
        // With home "/home/a", "$HOME/Downloads" becomes "/home/a/Downloads"; 5 is the length of
        // "$HOME". Any other relative value falls back.
        if (value.rfind("$HOME", 0) == 0)
            resolved = home.string() + value.substr(5);
        else if (!value.empty() && value[0] == '/')
            resolved = value;
        else
            return fallback;
        resolved = normalPath(resolved);
        // Both sides go through normalPath, so spelling differences that normalPath removes cannot
        // hide an entry that names the home folder.
        if (resolved == normalPath(home))
            return fallback;
        return resolved;
    }
    return fallback;
}

} // namespace vendaro
