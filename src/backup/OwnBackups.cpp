/*
 * Picks out the program's backups from a folder by name shape and orders them by modification
 * time. hasBackupNameShape compares a name with the server's current name character by character;
 * findOwnBackups filters the folder's entries with it, keeps only regular files as lstat sees
 * them, and sorts them.
 */
#include "backup/OwnBackups.h"

#include "base/AsciiText.h"

#include <algorithm>
#include <sys/stat.h>
#include <utility>

namespace vendaro {

bool hasBackupNameShape(std::string_view name, std::string_view serverName) {
    // The leading-dot test also excludes the hidden partial-download files, whose names start with
    // '.'.
    if (name.size() != serverName.size() || name.empty() || name.front() == '.')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // With serverName "vendaro_2026-12-06.sql.gz", "vendaro_2027-01-31.sql.gz" matches, but
        // "vendaro_2026-1x-06.sql.gz" does not, and a digit where serverName has a letter fails
        // too.
        if (isAsciiDigit(serverName[i]) ? !isAsciiDigit(name[i]) : name[i] != serverName[i])
            return false;
    }
    return true;
}

std::vector<std::filesystem::path> findOwnBackups(const std::filesystem::path& folder, std::string_view serverName) {
    std::vector<std::pair<struct timespec, std::filesystem::path>> found;
    std::error_code error;
    // An error opening the folder is set before the first test, so the loop never runs; an error
    // while stepping stops it with what was found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!hasBackupNameShape(name, serverName))
            continue;
        struct stat info {};
        // lstat: a link with a backup's name is not the program's file, whatever it points to.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        found.emplace_back(info.st_mtim, it->path());
    }
    // Equal times are ordered by path, so the order does not depend on the directory's listing
    // order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first.tv_sec != b.first.tv_sec)
            return a.first.tv_sec < b.first.tv_sec;
        if (a.first.tv_nsec != b.first.tv_nsec)
            return a.first.tv_nsec < b.first.tv_nsec;
        return a.second < b.second;
    });
    std::vector<std::filesystem::path> paths;
    for (auto& [time, path] : found)
        paths.push_back(std::move(path));
    return paths;
}

} // namespace vendaro
