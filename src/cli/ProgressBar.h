#pragma once

#include "base/ByteCount.h"
#include "net/HttpSession.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace vendaro {

// "0:42", "1:02:03"
std::string formatDuration(std::chrono::seconds duration);

// The download's progress for a person at a terminal: one redrawn line with bytes, rate and
// time left. Made only for a terminal; logs and cron's mail get no progress at all.
class ProgressBar {
public:
    explicit ProgressBar(std::FILE* out);

    void update(const TransferProgress& progress);
    // Ends the redrawn line, if one was drawn.
    void finish();

    // The text of one redrawn line; public for tests.
    static std::string line(const TransferProgress& progress, double bytesPerSecond);

private:
    using Clock = std::chrono::steady_clock;

    std::FILE* out_;
    bool drawn_ = false;
    Clock::time_point start_ = Clock::now();
    // The bytes the first report already counted (a part kept from an earlier run): the rate
    // is that of this run's transfer.
    std::optional<std::int64_t> firstReceived_;
};

} // namespace vendaro
