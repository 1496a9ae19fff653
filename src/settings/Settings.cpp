/*
 * Reads and writes typed settings through a KeyValueStore (defaults_), giving each getter a
 * fallback (false, 0, or a folder under downloads_) when a key is absent or holds another type.
 * writeTogether opens a batch in pending_. While it is open, setObject only appends to the batch,
 * and object and snapshot look at the newest batched change for a key before asking the store.
 * Closing the outermost batch hands every collected change to one setObjects call. shared() builds
 * the single instance over the JSON file at defaultFilePath().
 */
#include "settings/Settings.h"

#include "base/XdgPaths.h"
#include "settings/JsonSettingsFile.h"

namespace vendaro {

namespace {

// A stored value of another type counts as absent, so a key holding the integer 1 gives false from
// boolForKey and nothing from stringForKey.
template <class T> std::optional<T> valueOf(std::optional<SettingValue> value) {
    if (!value)
        return std::nullopt;
    if (auto* typed = std::get_if<T>(&*value))
        return std::move(*typed);
    return std::nullopt;
}

// Under the Downloads folder when no folder is set.
constexpr const char* kDefaultBackupFolder = "vendaro_backup";
constexpr const char* kDefaultReportFolder = "Berichte";

} // namespace

Settings::Settings(KeyValueStore& defaults, std::filesystem::path downloads)
    : defaults_(defaults), downloads_(std::move(downloads)) {}

// Both statics are built on the first call only, so the log passed to any later call is not used
// and every call returns the same instance.
Settings& Settings::shared(SystemLog& log) {
    // Created on first use and kept until the process ends.
    static JsonSettingsFile* file = new JsonSettingsFile(defaultFilePath(), log);
    static Settings* instance = new Settings(*file, downloadsFolder());
    return *instance;
}

std::filesystem::path Settings::defaultFilePath() {
    return configHome() / kProgramIdentifier / "settings.json";
}

std::filesystem::path Settings::downloadsFolder() {
    return vendaro::downloadsFolder(homeDirectory(), configHome());
}

std::filesystem::path Settings::folder(const char* key, const char* defaultComponent) {
    // A stored path is used unchanged: neither tested nor created here.
    if (auto path = stringForKey(key))
        return *path;
    return downloads_ / defaultComponent;
}

std::filesystem::path Settings::backupFolder() {
    return folder(Keys::backupFolderPath, kDefaultBackupFolder);
}

std::filesystem::path Settings::reportFolder() {
    return folder(Keys::reportFolderPath, kDefaultReportFolder);
}

bool Settings::boolForKey(const char* key) {
    return valueOf<bool>(object(key)).value_or(false);
}

std::int64_t Settings::integerForKey(const char* key) {
    return valueOf<std::int64_t>(object(key)).value_or(0);
}

std::optional<std::string> Settings::stringForKey(const char* key) {
    return valueOf<std::string>(object(key));
}

std::optional<StringList> Settings::stringArrayForKey(const char* key) {
    return valueOf<StringList>(object(key));
}

std::optional<Bytes> Settings::dataForKey(const char* key) {
    return valueOf<Bytes>(object(key));
}

std::optional<Date> Settings::dateForKey(const char* key) {
    return valueOf<Date>(object(key));
}

SettingsSnapshot Settings::snapshot() {
    using K = Keys;
    // next() below takes values in this order, so a key added here needs its read added at the
    // same place; a read beyond the list makes values.at throw.
    const std::vector<std::string_view> keys = {
        K::initialSetupDone,  K::backupFolderPath,    K::reportFolderPath,  K::lastBackupFilename,  K::lastBackupSHA256,
        K::lastBackupCreated, K::lastCheck,           K::lastError,         K::downloadedFiles,     K::staleNotifiedFor,
        K::reportSets,        K::lastReportSet,       K::lastReportCreated, K::lastReportFileCount, K::lastReportError,
        K::lastErrorKind,     K::lastReportErrorKind,
    };
    // Fetched in one call so that a JsonSettingsFile answers every key from a single reading of
    // the file.
    auto values = defaults_.objects(keys);
    // Searched from the newest change, so the last write to a key wins. A batched none hides the
    // stored value: A=1 then A=none gives A absent.
    if (pending_) {
        for (std::size_t index = 0; index < keys.size(); ++index)
            for (auto change = pending_->rbegin(); change != pending_->rend(); ++change)
                if (change->first == keys[index]) {
                    values[index] = change->second;
                    break;
                }
    }
    std::size_t index = 0;
    const auto next = [&]() -> std::optional<SettingValue>& { return values.at(index++); };
    SettingsSnapshot snapshot;
    snapshot.initialSetupDone = valueOf<bool>(next()).value_or(false);
    const auto backupFolderPath = valueOf<std::string>(next());
    snapshot.backupFolder =
        backupFolderPath ? std::filesystem::path(*backupFolderPath) : downloads_ / kDefaultBackupFolder;
    const auto reportFolderPath = valueOf<std::string>(next());
    snapshot.reportFolder =
        reportFolderPath ? std::filesystem::path(*reportFolderPath) : downloads_ / kDefaultReportFolder;
    snapshot.lastBackupFilename = valueOf<std::string>(next());
    snapshot.lastBackupSHA256 = valueOf<std::string>(next());
    snapshot.lastBackupCreated = valueOf<Date>(next());
    snapshot.lastCheck = valueOf<Date>(next());
    snapshot.lastError = valueOf<std::string>(next());
    snapshot.downloadedFiles = valueOf<StringList>(next());
    snapshot.staleNotifiedFor = valueOf<Date>(next());
    snapshot.reportSets = valueOf<StringList>(next());
    snapshot.lastReportSet = valueOf<std::string>(next());
    snapshot.lastReportCreated = valueOf<Date>(next());
    snapshot.lastReportFileCount = valueOf<std::int64_t>(next()).value_or(0);
    snapshot.lastReportError = valueOf<std::string>(next());
    snapshot.lastErrorKind = valueOf<std::string>(next());
    snapshot.lastReportErrorKind = valueOf<std::string>(next());
    return snapshot;
}

// Inside a batch the newest queued change for the key answers, even when that change removes the
// key.
std::optional<SettingValue> Settings::object(const char* key) {
    if (pending_) {
        for (auto change = pending_->rbegin(); change != pending_->rend(); ++change)
            if (change->first == key)
                return change->second;
    }
    return defaults_.object(key);
}

// Inside a batch the change is only queued and reported as success; a write error shows up in
// writeTogether's result instead.
std::error_code Settings::setObject(const char* key, std::optional<SettingValue> value) {
    if (!pending_)
        return defaults_.setObject(key, std::move(value));
    pending_->emplace_back(key, std::move(value));
    return {};
}

// A call nested inside an open batch just adds its changes to that batch; only the outermost call
// writes.
std::error_code Settings::writeTogether(const std::function<void()>& changes) {
    if (pending_) {
        changes();
        return {};
    }
    pending_.emplace();
    changes();
    // The batch is closed before the write, so a failed write leaves nothing queued here, and
    // setObject calls after it go straight to the store.
    SettingChanges collected = std::move(*pending_);
    pending_.reset();
    return defaults_.setObjects(std::move(collected));
}

// None removes the key rather than storing an empty date.
void Settings::setDate(const char* key, std::optional<Date> date) {
    if (date)
        setObject(key, *date);
    else
        setObject(key, std::nullopt);
}

} // namespace vendaro
