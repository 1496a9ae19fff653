#include "backup/BackupVerdicts.h"

#include "base/FileOps.h"
#include "base/XdgPaths.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace vendaro {

namespace {

using json = nlohmann::json;

// A state file beyond this is not one this program wrote: read as empty.
constexpr std::uintmax_t kMaxFileSize = 1024 * 1024;
// Far more than the rotation keeps; bounds the file when folders change often.
constexpr std::size_t kMaxEntries = 64;

std::optional<std::string> stringMember(const json& object, const char* name) {
    const auto member = object.find(name);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

} // namespace

BackupVerdicts::BackupVerdicts(std::filesystem::path file) : file_(std::move(file)) {}

BackupVerdicts& BackupVerdicts::shared() {
    static BackupVerdicts* instance = new BackupVerdicts(defaultFilePath());
    return *instance;
}

std::filesystem::path BackupVerdicts::defaultFilePath() {
    return stateHome() / kProgramIdentifier / "backups.json";
}

std::vector<BackupVerdicts::Entry> BackupVerdicts::entries() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(file_, error);
    if (error || size > kMaxFileSize)
        return {};
    const auto text = readWholeFile(file_);
    if (!text)
        return {};
    const json document = json::parse(*text, nullptr, false);
    if (!document.is_object() || !document.contains("backups") || !document["backups"].is_array())
        return {};
    std::vector<Entry> entries;
    for (const json& item : document["backups"]) {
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
    std::erase_if(list, [&](const Entry& old) { return old.backup == entry.backup; });
    list.push_back(entry);
    if (list.size() > kMaxEntries)
        list.erase(list.begin(), list.end() - kMaxEntries);
    write(list);
}

void BackupVerdicts::forget(const std::filesystem::path& backup) {
    auto list = entries();
    if (std::erase_if(list, [&](const Entry& old) { return old.backup == backup; }) > 0)
        write(list);
}

void BackupVerdicts::write(const std::vector<Entry>& entries) {
    json list = json::array();
    for (const Entry& entry : entries)
        list.push_back({{"path", entry.backup.string()},
                        {"verdict", verdictCode(entry.verdict)},
                        {"created", formatStoredDate(entry.created)}});
    createPrivateDirectories(file_.parent_path());
    const json document = {{"backups", std::move(list)}};
    // Invalid UTF-8 in a path (a legacy encoding) is replaced rather than thrown on.
    (void)writeFileAtomically(file_, document.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

} // namespace vendaro
