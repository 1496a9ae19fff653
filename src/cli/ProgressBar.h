#pragma once

#include "base/ByteCount.h"
#include "net/HttpSession.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vendaro {

// "0:42", "1:02:03"
std::string formatDuration(std::chrono::seconds duration);

// The download's progress for a person at a terminal: one redrawn line with bytes, rate
// and time left; on anything else (a log file, cron's mail) a plain line every tenth.
class ProgressBar {
public:
    ProgressBar(std::FILE* out, bool interactive);

    void update(const TransferProgress& progress);
    // Ends the redrawn line, if one was drawn.
    void finish();

    // The text of one redrawn line; public for tests.
    static std::string line(const TransferProgress& progress, double bytesPerSecond);

private:
    using Clock = std::chrono::steady_clock;

    std::FILE* out_;
    bool interactive_;
    bool drawn_ = false;
    int lastTenth_ = -1;
    Clock::time_point start_ = Clock::now();
};

} // namespace vendaro
