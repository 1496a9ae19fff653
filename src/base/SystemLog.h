#pragma once

#include <string_view>

namespace vendaro {

// The system log: one line per event, no levels.
class SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual void write(std::string_view line) = 0;
};

} // namespace vendaro
