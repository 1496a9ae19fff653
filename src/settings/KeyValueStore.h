#pragma once

#include "base/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vendaro {

using Bytes = std::vector<std::uint8_t>;
using StringList = std::vector<std::string>;

// The value types the settings can hold.
using SettingValue = std::variant<bool, std::int64_t, std::string, Date, Bytes, StringList>;

// Persistent key-value pairs that survive restarts. Writing none removes the key.
class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    virtual std::optional<SettingValue> object(std::string_view key) = 0;
    virtual void setObject(std::string_view key, std::optional<SettingValue> value) = 0;
};

} // namespace vendaro
