#pragma once

#include "base/SystemLog.h"
#include "settings/KeyValueStore.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace vendaro {

// The settings as one JSON object in a file, a member per key. Dates are stored as
// {"date": "<ISO 8601 UTC with milliseconds>"}, binary data as {"data": "<base64>"}, and a
// string that is not UTF-8 (alone or in a list) as {"bytes": "<base64 of its bytes>"}.
//
// Every read sees the file as it is now (another process may have written it), every write
// replaces it atomically under an advisory lock, so the agent and the sync command can share
// it. Each write keeps the file it replaces as "settings.json.previous" (a hard link renamed
// into place before the new file is, both made durable by one flush of the folder), so there
// is always a complete older copy beside the current one.
//
// A file that does not parse (or is no file, or nests deeper than a write could handle) is
// moved aside as "settings.json.broken-<time>" and replaced by the previous copy, with one log
// line; only when that copy is missing or damaged too does the store start empty. The file is
// 0600 and a folder it creates 0700, whatever the umask.
//
// A file that is there but cannot be read (no permission, no descriptor left, an I/O error) is
// no damage: nothing is set aside or replaced, reads give what was read before (nothing in a
// new process), every write fails, and readError() says why, until a read succeeds again.
//
// Not thread-safe: the program uses it from its main queue only.
class JsonSettingsFile final : public KeyValueStore {
public:
    // Without a log: damage and failed writes are handled the same way, and told to nobody.
    explicit JsonSettingsFile(std::filesystem::path path);
    JsonSettingsFile(std::filesystem::path path, SystemLog& log);
    ~JsonSettingsFile() override;

    std::optional<SettingValue> object(std::string_view key) override;
    // All of them from one reading of the file.
    std::vector<std::optional<SettingValue>> objects(const std::vector<std::string_view>& keys) override;
    // A failed write is logged once ("Halvora: settings write failed: …") and returned.
    std::error_code setObjects(SettingChanges changes) override;
    // A damaged file was ever set aside beside this one.
    bool wasEverDamaged() override;
    // The file is there but could not be read just now; logged once per failure.
    std::error_code readError() override;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path previousPath() const;

    // What lies at the settings path: nothing, a file's bytes, something that is no file (a
    // directory, a FIFO), or a file that could not be read (error says why).
    struct Reading {
        enum class Kind { missing, text, unusable, failed };
        Kind kind = Kind::missing;
        std::string text;
        int error = 0;

        bool operator==(const Reading&) const = default;
    };

private:
    void reloadIfChanged(bool locked);
    void load(Reading reading, bool locked);
    void recoverFromDamage(bool locked);
    // A reading of text that parses becomes the settings (taken from reading); false otherwise.
    bool adoptText(Reading& reading);
    void failRead(int error, std::optional<Reading> reading);
    void keepAsPrevious();
    void writeLog(const std::string& line);

    std::filesystem::path path_;
    SystemLog* log_ = nullptr;
    // Kept as JSON so that members this version does not know survive a rewrite.
    std::unique_ptr<nlohmann::json> document_;
    // What document_ was read from, compared in full on every access: two quick rewrites can
    // hand the file back its inode, size and coarse time stamp. After damage that could not be
    // set aside it is the damaged reading, so that the damage is handled (and logged) once.
    std::optional<Reading> loaded_;
    // The file at path_ is the good one document_ came from: the next write keeps it as the
    // previous copy.
    bool fileIsGood_ = false;
    // The errno of the read that failed last, 0 once a read succeeds: writes are refused meanwhile.
    int readFailure_ = 0;
};

} // namespace vendaro
