#include "reports/ReportSetRecord.h"

#include "settings/Settings.h"

#include <nlohmann/json.hpp>

namespace vendaro {

namespace {

using nlohmann::json;

// JSON text must be UTF-8. A string that is not (a path read from a foreign file system, say)
// makes encoding fail instead of being stored altered: a changed path would name another
// directory.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Sequence length, the smallest code point it may carry (no overlong forms), its lead bits.
        std::size_t length = 4;
        char32_t minimum = 0x10000;
        char32_t value = lead & 0x07u;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            minimum = 0x80;
            value = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            minimum = 0x800;
            value = lead & 0x0Fu;
        } else if ((lead & 0xF8) != 0xF0) {
            return false;
        }
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3Fu);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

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
    const auto set = object.find("set");
    const auto path = object.find("path");
    const auto files = object.find("files");
    if (set == object.end() || !set->is_string() || path == object.end() || !path->is_string() ||
        files == object.end() || !files->is_array())
        return std::nullopt;
    ReportSetRecord record{set->get<std::string>(), path->get<std::string>(), {}};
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
    return {};
}

} // namespace vendaro
