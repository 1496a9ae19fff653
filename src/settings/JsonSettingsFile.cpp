#include "settings/JsonSettingsFile.h"

#include "base/Base64.h"
#include "base/FileOps.h"
#include "base/ProductIdentity.h"
#include "base/Utf8.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vendaro {

using nlohmann::json;

namespace {

// JSON text is UTF-8. A string that is not (a path in a legacy encoding) is kept byte for byte
// as {"bytes": "<base64>"}: replaced characters would name another file after a restart. Older
// versions read such a member as absent; every other string is stored as it always was.
json jsonFromString(const std::string& text) {
    if (isValidUtf8(text))
        return text;
    return json{{"bytes", base64Encode(Bytes(text.begin(), text.end()))}};
}

std::optional<std::string> stringFromJson(const json& member) {
    if (member.is_string())
        return member.get<std::string>();
    if (member.is_object() && member.size() == 1)
        if (auto bytes = member.find("bytes"); bytes != member.end() && bytes->is_string())
            if (auto decoded = base64Decode(bytes->get_ref<const std::string&>()))
                return std::string(decoded->begin(), decoded->end());
    return std::nullopt;
}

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
            auto text = stringFromJson(element);
            if (!text)
                return std::nullopt;
            list.push_back(std::move(*text));
        }
        return list;
    }
    if (member.is_object() && member.size() == 1) {
        if (member.contains("bytes"))
            return stringFromJson(member);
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
        json operator()(const std::string& v) const { return jsonFromString(v); }
        json operator()(const Date& v) const { return json{{"date", formatStoredDate(v)}}; }
        json operator()(const Bytes& v) const { return json{{"data", base64Encode(v)}}; }
        json operator()(const StringList& v) const {
            json list = json::array();
            for (const std::string& element : v)
                list.push_back(jsonFromString(element));
            return list;
        }
    };
    return std::visit(Visitor{}, value);
}

// Our own members nest two levels deep. Writing a document recurses once per level, so a
// hostile file nested thousands of levels deep is treated as damaged rather than crash the write.
constexpr int kMaxDepth = 256;

// The name a damaged file is kept under: "settings.json.broken-<UTC time>", with "-2", "-3", …
// appended when damage is found more than once in a second.
std::string brokenName(const std::filesystem::path& settingsPath, int attempt) {
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    gmtime_r(&now, &fields);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, ".broken-%Y%m%dT%H%M%SZ", &fields);
    std::string name = settingsPath.filename().string() + buffer;
    if (attempt > 1)
        name += "-" + std::to_string(attempt);
    return name;
}

constexpr std::string_view kBrokenInfix = ".broken-";

// What open reports when something at the name can never be read as a file (a socket, a device
// without a driver, a loop of links): no settings file, set aside like a damaged one. Every
// other error (no permission, no descriptor left, an I/O error) says nothing about the contents.
bool namesNoFile(int error) {
    return error == ENXIO || error == ENODEV || error == ELOOP || error == EISDIR;
}

JsonSettingsFile::Reading readSettingsFile(const std::filesystem::path& path) {
    using Kind = JsonSettingsFile::Reading::Kind;
    // O_NONBLOCK: a FIFO put there must not hang the program; it is no file and is set aside.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return {namesNoFile(errno) ? Kind::unusable : Kind::failed, {}, errno};
    }
    JsonSettingsFile::Reading reading{Kind::text, {}, 0};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reading = {Kind::failed, {}, errno};
    } else if (!S_ISREG(info.st_mode)) {
        reading = {Kind::unusable, {}, S_ISDIR(info.st_mode) ? EISDIR : EINVAL};
    } else {
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                reading.text.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                reading = {Kind::failed, {}, errno};
                break;
            }
        }
    }
    ::close(fd);
    return reading;
}

// The document a text holds, when it is one JSON object of a depth a write can handle.
std::optional<json> parseDocument(const std::string& text) {
    int depth = 0;
    json parsed = json::parse(
        text,
        [&depth](int level, json::parse_event_t, json&) {
            depth = std::max(depth, level);
            return true;
        },
        /*allow_exceptions=*/false);
    if (parsed.is_object() && depth <= kMaxDepth)
        return parsed;
    return std::nullopt;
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

JsonSettingsFile::JsonSettingsFile(std::filesystem::path path, SystemLog& log) : JsonSettingsFile(std::move(path)) {
    log_ = &log;
}

JsonSettingsFile::~JsonSettingsFile() = default;

std::filesystem::path JsonSettingsFile::previousPath() const {
    return path_.parent_path() / (path_.filename().string() + ".previous");
}

void JsonSettingsFile::writeLog(const std::string& line) {
    if (log_)
        log_->write(line);
}

void JsonSettingsFile::reloadIfChanged(bool locked) {
    Reading reading = readSettingsFile(path_);
    if (!loaded_ || reading != *loaded_)
        load(std::move(reading), locked);
}

void JsonSettingsFile::load(Reading reading, bool locked) {
    if (reading.kind == Reading::Kind::failed) {
        // Nothing is known of the file: what was read before stays, and nothing is touched.
        const int error = reading.error;
        return failRead(error, std::move(reading));
    }
    *document_ = json::object();
    fileIsGood_ = false;
    if (reading.kind == Reading::Kind::missing) {
        readFailure_ = 0;
        loaded_ = std::move(reading);
        return;
    }
    if (adoptText(reading))
        return;
    recoverFromDamage(locked);
}

bool JsonSettingsFile::adoptText(Reading& reading) {
    if (reading.kind != Reading::Kind::text)
        return false;
    auto parsed = parseDocument(reading.text);
    if (!parsed)
        return false;
    *document_ = std::move(*parsed);
    fileIsGood_ = true;
    readFailure_ = 0;
    loaded_ = std::move(reading);
    return true;
}

// Logged once per failure, not at every access while it lasts.
void JsonSettingsFile::failRead(int error, std::optional<Reading> reading) {
    if (error != readFailure_)
        writeLog(kLogPrefix + ("settings read failed: " + path_.string()) + ": " +
                 std::error_code(error, std::generic_category()).message());
    readFailure_ = error;
    loaded_ = std::move(reading);
}

void JsonSettingsFile::recoverFromDamage(bool locked) {
    // Under the write lock: another process that found the same damage may be setting it right,
    // and a file it has just restored must not be taken for the damaged one.
    std::optional<WriteLock> lock;
    if (!locked)
        lock.emplace(path_);
    Reading reading = readSettingsFile(path_);
    if (reading.kind == Reading::Kind::failed) {
        const int error = reading.error;
        return failRead(error, std::move(reading));
    }
    if (adoptText(reading))
        return;
    // Read before anything moves: a copy that cannot be read now may be good, and setting the
    // file aside without it would start the user's settings empty. Read again at the next access.
    Reading previousReading = readSettingsFile(previousPath());
    if (previousReading.kind == Reading::Kind::failed)
        return failRead(previousReading.error, std::nullopt);
    readFailure_ = 0;

    // Kept for whoever wants to look at it, under a name nothing reads; never overwritten.
    std::string keptAs;
    std::string failure;
    if (reading.kind != Reading::Kind::missing) {
        for (int attempt = 1; attempt <= 100 && keptAs.empty(); ++attempt) {
            const std::string name = brokenName(path_, attempt);
            if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, (path_.parent_path() / name).c_str(),
                            RENAME_NOREPLACE) == 0)
                keptAs = name;
            else if (errno != EEXIST)
                break;
        }
        if (keptAs.empty())
            failure = std::error_code(errno, std::generic_category()).message();
    }
    const std::string what = reading.kind == Reading::Kind::missing ? "settings file damaged"
                             : keptAs.empty() ? "settings file damaged, not moved aside (" + failure + ")"
                                              : "settings file damaged, kept as " + keptAs;

    const std::string& previousText = previousReading.text;
    auto previous = previousReading.kind == Reading::Kind::text ? parseDocument(previousText) : std::optional<json>();
    if (!previous) {
        writeLog(kLogPrefix + what + "; no good copy, starting empty");
        loaded_ = keptAs.empty() ? std::move(reading) : Reading{};
        return;
    }
    *document_ = std::move(*previous);
    // Back in place at once: another process reading now must find the good copy, not nothing.
    if (keptAs.empty() && reading.kind != Reading::Kind::missing) {
        loaded_ = std::move(reading); // the damage stays; the next write replaces it
    } else if (const auto error = writeFileAtomically(path_, previousText)) {
        loaded_ = Reading{};
    } else {
        loaded_ = Reading{Reading::Kind::text, previousText, 0};
        fileIsGood_ = true;
    }
    writeLog(kLogPrefix + what + "; continuing from " + previousPath().filename().string());
}

std::optional<SettingValue> JsonSettingsFile::object(std::string_view key) {
    reloadIfChanged(/*locked=*/false);
    const auto member = document_->find(key);
    if (member == document_->end())
        return std::nullopt;
    return valueFromJson(*member);
}

std::error_code JsonSettingsFile::readError() {
    reloadIfChanged(/*locked=*/false);
    return readFailure_ != 0 ? std::error_code(readFailure_, std::generic_category()) : std::error_code();
}

std::vector<std::optional<SettingValue>> JsonSettingsFile::objects(const std::vector<std::string_view>& keys) {
    reloadIfChanged(/*locked=*/false);
    std::vector<std::optional<SettingValue>> values;
    values.reserve(keys.size());
    for (const auto key : keys) {
        const auto member = document_->find(key);
        values.push_back(member == document_->end() ? std::nullopt : valueFromJson(*member));
    }
    return values;
}

bool JsonSettingsFile::wasEverDamaged() {
    const std::string prefix = path_.filename().string() + std::string(kBrokenInfix);
    std::error_code error;
    for (std::filesystem::directory_iterator it(path_.parent_path(), error), end; !error && it != end;
         it.increment(error))
        if (it->path().filename().string().starts_with(prefix))
            return true;
    return false;
}

// The file about to be replaced becomes the previous copy: a hard link under a temporary name,
// renamed over the old copy, so that the copy is complete at every moment and costs no data
// written. The folder is flushed once, after the new file's rename (writeFileAtomically).
void JsonSettingsFile::keepAsPrevious() {
    std::string temporary = (path_.parent_path() / ("." + path_.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return;
    ::close(fd);
    // The unique name mkostemp found is free again for the link; writers hold the lock, and a
    // leftover of a killed write is removed like any of their temporaries.
    ::unlink(temporary.c_str());
    if (::link(path_.c_str(), temporary.c_str()) != 0)
        return;
    if (::rename(temporary.c_str(), previousPath().c_str()) != 0)
        ::unlink(temporary.c_str());
}

std::error_code JsonSettingsFile::setObjects(SettingChanges changes) {
    if (changes.empty())
        return {};
    // Folders 0700 and durable: the first settings written must not vanish with their folder.
    // A failure shows in the write that follows, which says why.
    createPrivateDirectories(path_.parent_path());
    WriteLock lock(path_);
    if (lock.held())
        removeStaleTemporaries(path_);
    reloadIfChanged(/*locked=*/lock.held()); // another process may have written since our last read
    // A file that could not be read is not replaced: it may hold everything the user chose.
    if (readFailure_ != 0) {
        const std::error_code error(readFailure_, std::generic_category());
        writeLog(kLogPrefix + ("settings write failed: " + path_.string()) + ": " + error.message());
        return error;
    }
    for (auto& [key, value] : changes) {
        if (value)
            (*document_)[key] = jsonFromValue(*value);
        else
            document_->erase(key);
    }
    // Strings of ours are UTF-8 by now (jsonFromString); replacing only keeps dump() from throwing.
    std::string text = document_->dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    if (fileIsGood_)
        keepAsPrevious();
    // A write that fails leaves the file as it was; the document keeps the changes, so the next
    // write tries again with all of them.
    if (const auto error = writeFileAtomically(path_, text)) {
        writeLog(kLogPrefix + ("settings write failed: " + path_.string()) + ": " + error.message());
        return error;
    }
    loaded_ = Reading{Reading::Kind::text, std::move(text), 0};
    fileIsGood_ = true;
    return {};
}

} // namespace vendaro
