/*
 * Lists the gzip backups of a folder by age and tests each file that was named or found. It prints
 * one line per file and flushes it at once, so progress shows while the slower tests run. File
 * facts come from stat, which follows links, and anything that is not a regular file counts as
 * unreadable. The exit status rests on two flags kept through the loop: whether every file could
 * be examined, and whether the file with the latest modification time passed the test.
 */
#include "cli/VerifyCommand.h"

#include "backup/DumpCheck.h"
#include "base/ByteCount.h"
#include "base/Date.h"

#include <algorithm>
#include <string>
#include <sys/stat.h>

namespace vendaro {

namespace {

struct FileFacts {
    std::filesystem::path path;
    std::optional<Date> modified;
    std::int64_t size = 0;
};

std::optional<FileFacts> factsOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    const Date modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
                          std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    return FileFacts{path, modified, static_cast<std::int64_t>(info.st_size)};
}

void printLine(std::FILE* out, const std::string& line) {
    std::fputs((line + "\n").c_str(), out);
    std::fflush(out);
}

} // namespace

std::vector<std::filesystem::path> backupsInFolder(const std::filesystem::path& folder) {
    std::vector<FileFacts> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // Hidden names and symlinks are skipped before stat; a folder that cannot be opened leaves
        // the iterator empty and yields an empty list.
        if (name.starts_with(".") || !name.ends_with(".sql.gz") || entry.is_symlink(error))
            continue;
        if (auto facts = factsOf(entry.path()))
            found.push_back(std::move(*facts));
    }
    // Ties in time are broken by path, so files written in the same second still come out in a
    // fixed order.
    std::sort(found.begin(), found.end(), [](const FileFacts& a, const FileFacts& b) {
        return std::tie(a.modified, a.path) < std::tie(b.modified, b.path);
    });
    std::vector<std::filesystem::path> paths;
    for (FileFacts& facts : found)
        paths.push_back(std::move(facts.path));
    return paths;
}

int runVerifyCommand(const std::vector<std::filesystem::path>& files, const std::filesystem::path& backupFolder,
                     std::FILE* out) {
    // The list can only be empty when no files were named, so the message always names the folder
    // that was searched.
    const std::vector<std::filesystem::path> backups = files.empty() ? backupsInFolder(backupFolder) : files;
    if (backups.empty()) {
        printLine(out, "Keine Backups in " + backupFolder.string() + ".");
        return 1;
    }
    std::optional<Date> newestDate;
    bool newestReadable = false;
    bool allFound = true;
    for (const std::filesystem::path& path : backups) {
        const std::string name = path.filename().string();
        const auto facts = factsOf(path);
        if (!facts) {
            printLine(out, name + " – keine lesbare Datei");
            allFound = false;
            continue;
        }
        const auto verdict = checkDumpFile(path);
        printLine(out, name + " – " + formatLocalDate(*facts->modified, "%d.%m.%Y, %H:%M") + " – " +
                           formatByteCount(facts->size) + " – " +
                           (verdict ? verdictText(verdict.value()) : "Fehler: " + userMessage(verdict.error())));
        // The newest by time; of files named with the same time, the last named.
        if (!newestDate || *facts->modified >= *newestDate) {
            newestDate = facts->modified;
            // Example: a.sql.gz from 04:00 that is readable and b.sql.gz from 05:00 that is
            // damaged give 1, although the older file is good; the same files with their times
            // swapped give 0.
            newestReadable = verdict && verdict.value().readable();
        }
    }
    // A named file that could not be examined makes the run fail even when the newest one is
    // readable.
    return newestReadable && allFound ? 0 : 1;
}

} // namespace vendaro
