#pragma once

#include "settings/KeyValueStore.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace vendaro {

// The settings as one JSON object in a file, a member per key. Dates are stored as
// {"date": "<ISO 8601 UTC with milliseconds>"}, binary data as {"data": "<base64>"}.
//
// Every read sees the file as it is now (another process may have written it), every write
// replaces it atomically under an advisory lock, so the agent and the sync command can share
// it. A file that does not parse (or nests deeper than a write could handle) reads as empty
// and is moved aside as "settings.json.broken-<time>" before the next write could overwrite it.
//
// Not thread-safe: the program uses it from its main queue only.
class JsonSettingsFile final : public KeyValueStore {
public:
    explicit JsonSettingsFile(std::filesystem::path path);
    ~JsonSettingsFile() override;

    std::optional<SettingValue> object(std::string_view key) override;
    void setObjects(SettingChanges changes) override;

    const std::filesystem::path& path() const { return path_; }

private:
    void reloadIfChanged();
    void load(std::optional<std::string> text);

    std::filesystem::path path_;
    // Kept as JSON so that members this version does not know survive a rewrite.
    std::unique_ptr<nlohmann::json> document_;
    // The bytes document_ was read from (none: no file), compared in full on every access:
    // two quick rewrites can hand the file back its inode, size and coarse time stamp.
    bool loaded_ = false;
    std::optional<std::string> loadedText_;
};

} // namespace vendaro
