#pragma once

#include "base/SystemLog.h"

#include <mutex>
#include <string>
#include <vector>

namespace vendaro::test {

// Keeps the lines, and the priority of each, instead of sending them to the system log.
class RecordingLog final : public SystemLog {
public:
    void write(std::string_view line) override { writeAt(Priority::notice, line); }
    void writeAt(Priority priority, std::string_view line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        priorities_.push_back(priority);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<Priority> priorities() const {
        std::lock_guard lock(mutex_);
        return priorities_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<Priority> priorities_;
};

} // namespace vendaro::test
