#pragma once

#include "base/SystemLog.h"

#include <mutex>
#include <string>
#include <vector>

namespace vendaro::test {

// Keeps the lines instead of sending them to the system log.
class RecordingLog final : public SystemLog {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace vendaro::test
