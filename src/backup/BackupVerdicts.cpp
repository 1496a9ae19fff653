/*
 * Keeps the test verdict of each backup in a JSON state file, reading the whole file again on
 * every query and replacing the whole list on every change. entries() is the one reader: it drops
 * any item without a string path, verdict and created date, or whose verdict code or date does not
 * parse, so find, newestReadable, record and forget all work on the same filtered list. record and
 * forget read, change and hand the list to write(), which stores it with verdictCode and
 * formatStoredDate, the forms entries() parses back.
 */
#include "backup/BackupVerdicts.h"

#include "backup/StateFile.h"
#include "net/ManifestFields.h"

#include <algorithm>

namespace vendaro {

namespace {

using json = nlohmann::json;

// A state file beyond this is not one this program wrote: read as empty.
constexpr std::uintmax_t kMaxFileSize = 1024 * 1024;
// Far more than the rotation keeps; bounds the file when folders change often.
constexpr std::size_t kMaxEntries = 64;

} // namespace

BackupVerdicts::BackupVerdicts(std::filesystem::path file) : file_(std::move(file)) {}

BackupVerdicts& BackupVerdicts::shared() {
    // Created with new and never deleted, so the instance is never destroyed and stays usable even
    // while other statics are torn down at exit.
    static BackupVerdicts* instance = new BackupVerdicts(defaultFilePath());
    return *instance;
}

std::filesystem::path BackupVerdicts::defaultFilePath() {
    return stateFilePath("backups.json");
}

std::vector<BackupVerdicts::Entry> BackupVerdicts::entries() const {
    const auto document = readStateFile(file_, kMaxFileSize);
    // No document, or one without a "backups" array, gives an empty list: every backup then counts
    // as not tested.
    const json* list = document ? jsonMember(*document, "backups") : nullptr;
    if (!list || !list->is_array())
        return {};
    std::vector<Entry> entries;
    for (const json& item : *list) {
        if (!item.is_object())
            continue;
        const auto path = stringMember(item, "path");
        const auto code = stringMember(item, "verdict");
        const auto created = stringMember(item, "created");
        if (!path || !code || !created)
            continue;
        const auto verdict = verdictFromCode(*code);
        const auto date = parseStoredDate(*created);
        // An entry this version cannot read is "not tested": left out.
        if (path->empty() || !verdict || !date)
            continue;
        entries.push_back({*path, *verdict, *date});
    }
    return entries;
}

std::optional<BackupVerdicts::Entry> BackupVerdicts::find(const std::filesystem::path& backup) const {
    // Paths must be equal as paths; the first match is returned, and record keeps at most one
    // entry per path.
    for (Entry& entry : entries())
        if (entry.backup == backup)
            return std::move(entry);
    return std::nullopt;
}

std::optional<BackupVerdicts::Entry> BackupVerdicts::newestReadable() const {
    std::optional<Entry> newest;
    for (Entry& entry : entries())
        if (entry.verdict.readable() && (!newest || entry.created >= newest->created))
            newest = std::move(entry);
    return newest;
}

void BackupVerdicts::record(const Entry& entry) {
    auto list = entries();
    // Removing the old entry before appending keeps one entry per path and moves a re-recorded
    // path to the end.
    std::erase_if(list, [&](const Entry& old) { return old.backup == entry.backup; });
    list.push_back(entry);
    // The front holds the entries recorded longest ago, so those go first: with 65 entries, the
    // first one is erased.
    if (list.size() > kMaxEntries)
        list.erase(list.begin(), list.end() - kMaxEntries);
    write(list);
}

void BackupVerdicts::forget(const std::filesystem::path& backup) {
    auto list = entries();
    // erase_if returns the count removed; the file is written only when the path was actually
    // there.
    if (std::erase_if(list, [&](const Entry& old) { return old.backup == backup; }) > 0)
        write(list);
}

void BackupVerdicts::write(const std::vector<Entry>& entries) {
    json list = json::array();
    for (const Entry& entry : entries)
        list.push_back({{"path", entry.backup.string()},
                        {"verdict", verdictCode(entry.verdict)},
                        {"created", formatStoredDate(entry.created)}});
    writeStateFile(file_, {{"backups", std::move(list)}});
}

} // namespace vendaro
