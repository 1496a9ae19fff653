#include "reports/ReportSetRecord.h"

#include "base/Utf8.h"
#include "net/ManifestFields.h"
#include "settings/Settings.h"

#include <nlohmann/json.hpp>

namespace vendaro {

namespace {

using nlohmann::json;

// JSON text must be UTF-8. A string that is not (a path read from a foreign file system, say)
// makes encoding fail instead of being stored altered: a changed path would name another
// directory.
bool isEncodable(const ReportSetRecord& record) {
    if (!isValidUtf8(record.set) || !isValidUtf8(record.path))
        return false;
    for (const std::string& file : record.files)
        if (!isValidUtf8(file))
            return false;
    return true;
}

std::optional<ReportSetRecord> decodeRecord(const json& object) {
    if (!object.is_object())
        return std::nullopt;
    auto set = stringMember(object, "set");
    auto path = stringMember(object, "path");
    const json* files = jsonMember(object, "files");
    if (!set || !path || !files || !files->is_array())
        return std::nullopt;
    ReportSetRecord record{std::move(*set), std::move(*path), {}};
    record.files.reserve(files->size());
    for (const json& file : *files) {
        if (!file.is_string())
            return std::nullopt;
        record.files.push_back(file.get<std::string>());
    }
    return record;
}

} // namespace

std::optional<Bytes> encodeRecords(const std::vector<ReportSetRecord>& records) {
    json list = json::array();
    for (const ReportSetRecord& record : records) {
        if (!isEncodable(record))
            return std::nullopt;
        list.push_back(json{{"set", record.set}, {"path", record.path}, {"files", record.files}});
    }
    // Every string was checked above, so the replacing handler never has anything to replace;
    // it only keeps dump() from throwing.
    const std::string text = list.dump(-1, ' ', false, json::error_handler_t::replace);
    return Bytes(text.begin(), text.end());
}

std::vector<ReportSetRecord> decodeRecords(const Bytes& data) {
    const json document = json::parse(data.begin(), data.end(), nullptr, false);
    if (document.is_discarded() || !document.is_array())
        return {};
    std::vector<ReportSetRecord> records;
    records.reserve(document.size());
    for (const json& element : document) {
        auto record = decodeRecord(element);
        if (!record)
            return {}; // the list decodes as a whole or not at all
        records.push_back(std::move(*record));
    }
    return records;
}

std::vector<ReportSetRecord> reportSets(Settings& settings) {
    const auto data = settings.dataForKey(Settings::Keys::reportSets);
    if (!data)
        return {};
    return decodeRecords(*data);
}

std::error_code setReportSets(Settings& settings, const std::vector<ReportSetRecord>& records) {
    if (auto data = encodeRecords(records))
        return settings.setObject(Settings::Keys::reportSets, std::move(*data));
    return std::make_error_code(std::errc::illegal_byte_sequence);
}

} // namespace vendaro
