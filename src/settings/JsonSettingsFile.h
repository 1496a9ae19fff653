#pragma once

#include "settings/KeyValueStore.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <sys/stat.h>

namespace vendaro {

// The settings as one JSON object in a file, a member per key. Dates are stored as
// {"date": "<ISO 8601 UTC with milliseconds>"}, binary data as {"data": "<base64>"}.
//
// Every read sees the file as it is now (another process may have written it), every write
// replaces it atomically under an advisory lock, so the agent and the sync command can share
// it. A file that does not parse reads as empty and is moved aside as
// "settings.json.broken-<time>" before the next write could overwrite it.
//
// Not thread-safe: the program uses it from its main queue only.
class JsonSettingsFile final : public KeyValueStore {
public:
    explicit JsonSettingsFile(std::filesystem::path path);
    ~JsonSettingsFile() override;

    std::optional<SettingValue> object(std::string_view key) override;
    void setObject(std::string_view key, std::optional<SettingValue> value) override;

    const std::filesystem::path& path() const { return path_; }

private:
    struct Stamp {
        bool exists = false;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        bool operator==(const Stamp& other) const;
    };

    Stamp currentStamp() const;
    void reloadIfChanged();
    void load();

    std::filesystem::path path_;
    // Kept as JSON so that members this version does not know survive a rewrite.
    std::unique_ptr<nlohmann::json> document_;
    std::optional<Stamp> loadedStamp_;
};

} // namespace vendaro
