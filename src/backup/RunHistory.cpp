/*
 * Keeps the record of backup runs in a small JSON state file. read() turns the file into a Record
 * and takes each member only when it has the expected type and range. recordSuccess and
 * recordFailure read the current record, change their fields and write the whole object back.
 * Nothing is cached between calls, so each update starts from what the file holds at that moment.
 */
#include "backup/RunHistory.h"

#include "backup/StateFile.h"
#include "net/ManifestFields.h"

namespace vendaro {

namespace {

using json = nlohmann::json;

// A state file beyond this is not one this program wrote: read as empty.
constexpr std::uintmax_t kMaxFileSize = 64 * 1024;

// A member that is absent, is not a string, or does not parse as a stored date yields none.
std::optional<Date> dateMember(const json& object, const char* name) {
    const auto text = stringMember(object, name);
    return text ? parseStoredDate(*text) : std::nullopt;
}

json dateOrNull(const std::optional<Date>& date) {
    return date ? json(formatStoredDate(*date)) : json(nullptr);
}

} // namespace

RunHistory::RunHistory(std::filesystem::path file) : file_(std::move(file)) {}

RunHistory& RunHistory::shared() {
    // Allocated once and never deleted, so the instance is never destroyed.
    static RunHistory* instance = new RunHistory(defaultFilePath());
    return *instance;
}

std::filesystem::path RunHistory::defaultFilePath() {
    return stateFilePath("runs.json");
}

RunHistory::Record RunHistory::read() const {
    const auto file = readStateFile(file_, kMaxFileSize);
    if (!file)
        return {};
    const json& document = *file;
    Record record;
    record.lastSuccess = dateMember(document, "lastSuccess");
    record.lastFailure = dateMember(document, "lastFailure");
    // A negative or non-integer count is ignored, and the field stays 0.
    if (const auto count = document.find("consecutiveFailures");
        count != document.end() && count->is_number_integer() && count->get<std::int64_t>() >= 0)
        record.consecutiveFailures = count->get<std::int64_t>();
    if (const auto backup = document.find("backup"); backup != document.end() && backup->is_object()) {
        const auto path = backup->find("path");
        const auto bytes = backup->find("size");
        if (path != backup->end() && path->is_string() && !path->get<std::string>().empty())
            record.backup = std::filesystem::path(path->get<std::string>());
        // The size is taken only when a path was, so a size without a path is dropped.
        if (record.backup && bytes != backup->end() && bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0)
            record.backupSize = bytes->get<std::int64_t>();
    }
    return record;
}

void RunHistory::recordSuccess(Date when, const std::filesystem::path& backup, std::int64_t size) {
    Record record = read();
    record.lastSuccess = when;
    // A success resets the failure count but keeps lastFailure.
    record.consecutiveFailures = 0;
    record.backup = backup;
    record.backupSize = size;
    write(record);
}

void RunHistory::recordFailure(Date when) {
    Record record = read();
    record.lastFailure = when;
    // Counts up from whatever read() found: from 0 when the file is missing or unreadable.
    ++record.consecutiveFailures;
    write(record);
}

void RunHistory::write(const Record& record) {
    json document = {{"lastSuccess", dateOrNull(record.lastSuccess)},
                     {"lastFailure", dateOrNull(record.lastFailure)},
                     {"consecutiveFailures", record.consecutiveFailures},
                     {"backup", nullptr}};
    // With no backup the member stays null; a backup without a size is written with size null.
    if (record.backup)
        document["backup"] = {{"path", record.backup->string()},
                              {"size", record.backupSize ? json(*record.backupSize) : json(nullptr)}};
    writeStateFile(file_, document);
}

} // namespace vendaro
