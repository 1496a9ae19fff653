#pragma once

#include <string_view>

namespace vendaro {

// The system log: one line per event.
class SystemLog {
public:
    // What a line means to whoever reads the log by priority (journalctl -p warning): a
    // failed run is an error, a damaged backup or an expiring certificate a warning, a
    // backup that arrived information. Lines written without one are notices.
    enum class Priority { error, warning, notice, info };

    virtual ~SystemLog() = default;
    virtual void write(std::string_view line) = 0;
    // A log without priorities takes the line alone.
    virtual void writeAt(Priority priority, std::string_view line) {
        (void)priority;
        write(line);
    }
};

} // namespace vendaro
