#pragma once

#include "base/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace vendaro {

using Bytes = std::vector<std::uint8_t>;
using StringList = std::vector<std::string>;

// The value types the settings can hold.
using SettingValue = std::variant<bool, std::int64_t, std::string, Date, Bytes, StringList>;
// Writes that belong together, in order; none removes the key.
using SettingChanges = std::vector<std::pair<std::string, std::optional<SettingValue>>>;

// Persistent key-value pairs that survive restarts. Writing none removes the key.
class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    virtual std::optional<SettingValue> object(std::string_view key) = 0;
    // Several keys as they stood at one moment: a write by another process lands before or
    // after all of them. The default reads key by key, which suits a store only this process
    // writes.
    virtual std::vector<std::optional<SettingValue>> objects(const std::vector<std::string_view>& keys) {
        std::vector<std::optional<SettingValue>> values;
        values.reserve(keys.size());
        for (const auto key : keys)
            values.push_back(object(key));
        return values;
    }
    // All of changes at once: a reader sees all of them or none. A failure leaves the stored
    // values as they were; the caller decides whether anyone must hear of it.
    virtual std::error_code setObjects(SettingChanges changes) = 0;
    // The store was found damaged at some time and started again from an older copy or from
    // nothing, so values written since may be missing.
    virtual bool wasEverDamaged() { return false; }
    // The store is there but could not be read: its values are unknown, so nobody may act on
    // them as if they were all there is, and writes fail rather than replace it.
    virtual std::error_code readError() { return {}; }

    std::error_code setObject(std::string_view key, std::optional<SettingValue> value) {
        SettingChanges changes;
        changes.emplace_back(std::string(key), std::move(value));
        return setObjects(std::move(changes));
    }
};

} // namespace vendaro
