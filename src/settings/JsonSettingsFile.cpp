#include "settings/JsonSettingsFile.h"

#include "base/Base64.h"
#include "base/FileOps.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>

namespace vendaro {

using nlohmann::json;

namespace {

std::optional<SettingValue> valueFromJson(const json& member) {
    if (member.is_boolean())
        return member.get<bool>();
    if (member.is_number_integer()) {
        if (member.is_number_unsigned() && member.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return member.get<std::int64_t>();
    }
    if (member.is_string())
        return member.get<std::string>();
    if (member.is_array()) {
        StringList list;
        for (const auto& element : member) {
            if (!element.is_string())
                return std::nullopt;
            list.push_back(element.get<std::string>());
        }
        return list;
    }
    if (member.is_object() && member.size() == 1) {
        if (auto date = member.find("date"); date != member.end() && date->is_string()) {
            if (auto parsed = parseStoredDate(date->get_ref<const std::string&>()))
                return *parsed;
        }
        if (auto data = member.find("data"); data != member.end() && data->is_string()) {
            if (auto bytes = base64Decode(data->get_ref<const std::string&>()))
                return *bytes;
        }
    }
    return std::nullopt;
}

json jsonFromValue(const SettingValue& value) {
    struct Visitor {
        json operator()(bool v) const { return v; }
        json operator()(std::int64_t v) const { return v; }
        json operator()(const std::string& v) const { return v; }
        json operator()(const Date& v) const { return json{{"date", formatStoredDate(v)}}; }
        json operator()(const Bytes& v) const { return json{{"data", base64Encode(v)}}; }
        json operator()(const StringList& v) const { return v; }
    };
    return std::visit(Visitor{}, value);
}

// Our own members nest two levels deep. Writing a document recurses once per level, so a
// hostile file nested thousands of levels deep is treated as damaged rather than crash the write.
constexpr int kMaxDepth = 256;

std::string brokenSuffix() {
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    gmtime_r(&now, &fields);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, ".broken-%Y%m%dT%H%M%SZ", &fields);
    return buffer;
}

// Holds an advisory lock on a file beside the settings for a read-modify-write.
class WriteLock {
public:
    explicit WriteLock(const std::filesystem::path& settingsPath) {
        const auto lockPath = settingsPath.parent_path() / ("." + settingsPath.filename().string() + ".lock");
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        while (fd_ >= 0 && !held_) {
            held_ = ::flock(fd_, LOCK_EX) == 0;
            if (!held_ && errno != EINTR)
                break;
        }
    }
    bool held() const { return held_; }
    ~WriteLock() {
        if (fd_ >= 0)
            ::close(fd_); // closing releases the lock
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    int fd_ = -1;
    bool held_ = false;
};

// A process ended between creating a write's temporary file and renaming it over the settings
// leaves the temporary behind (".settings.json.XXXXXX"). Writers create and rename theirs only
// while they hold the lock, so whoever holds it may remove any that are there.
void removeStaleTemporaries(const std::filesystem::path& settingsPath) {
    const std::string prefix = "." + settingsPath.filename().string() + ".";
    constexpr std::size_t kUniqueLength = 6; // mkostemp's XXXXXX
    std::error_code error;
    for (std::filesystem::directory_iterator it(settingsPath.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + kUniqueLength || !name.starts_with(prefix))
            continue;
        const bool unique = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
        std::error_code ignored;
        if (unique && it->is_regular_file(ignored) && !it->is_symlink(ignored))
            std::filesystem::remove(it->path(), ignored);
    }
}

} // namespace

JsonSettingsFile::JsonSettingsFile(std::filesystem::path path)
    : path_(std::move(path)), document_(std::make_unique<json>(json::object())) {}

JsonSettingsFile::~JsonSettingsFile() = default;

void JsonSettingsFile::reloadIfChanged() {
    auto text = readWholeFile(path_); // none: no file, or unreadable; it then reads as empty
    if (!loaded_ || text != loadedText_)
        load(std::move(text));
}

void JsonSettingsFile::load(std::optional<std::string> text) {
    *document_ = json::object();
    loaded_ = true;
    loadedText_ = std::move(text);
    if (!loadedText_)
        return;
    int depth = 0;
    json parsed = json::parse(
        *loadedText_,
        [&depth](int level, json::parse_event_t, json&) {
            depth = std::max(depth, level);
            return true;
        },
        /*allow_exceptions=*/false);
    if (parsed.is_object() && depth <= kMaxDepth) {
        *document_ = std::move(parsed);
        return;
    }
    // Keep the damaged file for whoever wants to look at it; the next write starts afresh.
    std::error_code ignored;
    std::filesystem::rename(path_, path_.string() + brokenSuffix(), ignored);
    loadedText_ = std::nullopt;
}

std::optional<SettingValue> JsonSettingsFile::object(std::string_view key) {
    reloadIfChanged();
    const auto member = document_->find(key);
    if (member == document_->end())
        return std::nullopt;
    return valueFromJson(*member);
}

void JsonSettingsFile::setObjects(SettingChanges changes) {
    if (changes.empty())
        return;
    std::error_code ignored;
    std::filesystem::create_directories(path_.parent_path(), ignored);
    WriteLock lock(path_);
    if (lock.held())
        removeStaleTemporaries(path_);
    reloadIfChanged(); // another process may have written since our last read
    for (auto& [key, value] : changes) {
        if (value)
            (*document_)[key] = jsonFromValue(*value);
        else
            document_->erase(key);
    }
    // A write that fails leaves the previous file intact; like the platform's defaults, the
    // store reports nothing, and the next write tries again with the full document.
    // Invalid UTF-8 (a path in a legacy encoding) is replaced rather than thrown on.
    const std::string text = document_->dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (!writeFileAtomically(path_, text))
        loadedText_ = text;
}

} // namespace vendaro
