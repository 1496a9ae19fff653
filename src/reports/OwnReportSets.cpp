#include "reports/OwnReportSets.h"

#include "base/AsciiText.h"
#include "base/NormalPath.h"

#include "base/TextEquality.h"
#include "reports/ReportSetStorage.h"
#include "reports/SetFolderNames.h"

#include <algorithm>
#include <sys/stat.h>

namespace vendaro {

namespace fs = std::filesystem;

namespace {

bool isRealDirectory(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A name a report manifest accepts for a file, by the manifest's own rules.
bool isReportFileName(const std::string& name) {
    const ReportManifest probe{"00000000-000000", "", {{name, std::nullopt, 1, std::string(64, '0')}}};
    return validate(probe).ok();
}

// The plain files of a set folder, sorted; none when anything in it is not a report file (a
// folder, a link, a file of another kind) or when it is empty.
std::optional<std::vector<std::string>> reportFilesOnly(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        struct stat info {};
        if (!isReportFileName(name) || ::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        names.push_back(name);
    }
    if (error || names.empty())
        return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

// The records that name this directory (the same text, or the same directory written another way).
std::vector<const ReportSetRecord*> recordsNaming(const std::vector<ReportSetRecord>& records,
                                                  const fs::path& directory) {
    const std::string wanted = canonicalText(normalPath(directory).native());
    std::vector<const ReportSetRecord*> naming;
    for (const ReportSetRecord& record : records) {
        if (canonicalText(normalPath(record.path).native()) == wanted)
            naming.push_back(&record);
    }
    return naming;
}

} // namespace

std::optional<std::string> setOfFolderName(std::string_view name) {
    constexpr std::string_view shape = "0000-00-00_0000";
    if (name.size() < shape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? !isAsciiDigit(name[i]) : name[i] != shape[i])
            return std::nullopt;
    std::string set = std::string(name.substr(0, 4)) + std::string(name.substr(5, 2)) + std::string(name.substr(8, 2)) +
                      "-" + std::string(name.substr(11, 4));
    std::string_view rest = name.substr(shape.size());
    if (rest.empty())
        return set; // the base name: the minute only
    if (rest.size() < 2 || !isAsciiDigit(rest[0]) || !isAsciiDigit(rest[1]))
        return std::nullopt;
    set += rest.substr(0, 2);
    rest.remove_prefix(2);
    if (rest.empty())
        return set;
    if (rest.front() != ' ')
        return std::nullopt;
    rest.remove_prefix(1);
    const auto all = [&](auto predicate) { return std::all_of(rest.begin(), rest.end(), predicate); };
    // " 2" to " 99" without a leading zero, or the fallback's eight upper-case hex digits.
    const bool counter =
        (rest.size() == 1 && rest[0] >= '2') || (rest.size() == 2 && rest[0] != '0' && all(isAsciiDigit));
    const bool fallback = rest.size() == 8 && all([](char c) { return isAsciiDigit(c) || (c >= 'A' && c <= 'F'); });
    if (!(counter && all(isAsciiDigit)) && !fallback)
        return std::nullopt;
    return set;
}

std::optional<fs::path> findUnrecordedSet(const ReportManifest& manifest, const fs::path& reportFolder,
                                          const std::vector<ReportSetRecord>& records) {
    for (const std::string& name : folderNameCandidates(manifest.set)) {
        const fs::path candidate = reportFolder / name;
        if (!isRealDirectory(candidate))
            continue;
        // A folder another set's record names is that set's; a record rebuilt from the base
        // name alone ("YYYYMMDD-hhmm") may be this set's.
        const auto naming = recordsNaming(records, candidate);
        const bool claimed = std::any_of(naming.begin(), naming.end(), [&](const ReportSetRecord* record) {
            return !textEquals(record->set, manifest.set) && !manifest.set.starts_with(record->set);
        });
        if (!claimed && isSetComplete(manifest.files, candidate))
            return candidate;
    }
    return std::nullopt;
}

std::vector<ReportSetRecord> findOwnSets(const fs::path& reportFolder, const std::vector<ReportSetRecord>& records) {
    std::vector<ReportSetRecord> found;
    std::error_code error;
    for (fs::directory_iterator it(reportFolder, error), end; !error && it != end; it.increment(error)) {
        const auto set = setOfFolderName(it->path().filename().string());
        if (!set || !isRealDirectory(it->path()) || !recordsNaming(records, it->path()).empty())
            continue;
        if (auto files = reportFilesOnly(it->path()))
            found.push_back(ReportSetRecord{*set, it->path().string(), std::move(*files)});
    }
    std::sort(found.begin(), found.end(), [](const ReportSetRecord& a, const ReportSetRecord& b) {
        return fs::path(a.path).filename() < fs::path(b.path).filename();
    });
    return found;
}

} // namespace vendaro
