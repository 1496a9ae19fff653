/*
 * Draws one terminal line of download progress and redraws it in place on each update. update
 * works out the rate since construction, line builds the text, and finish ends the line so that
 * later output starts on a fresh one.
 */
#include "cli/ProgressBar.h"

#include <algorithm>
#include <cmath>

namespace vendaro {

std::string formatDuration(std::chrono::seconds duration) {
    // Negative durations clamp to "0:00"; 125 s gives "2:05" and 3725 s gives "1:02:05", with
    // minutes wrapping at 60 once hours appear.
    const long long total = std::max<long long>(0, duration.count());
    char buffer[32];
    if (total >= 3600)
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", total / 60, total % 60);
    return buffer;
}

ProgressBar::ProgressBar(std::FILE* out) : out_(out) {}

std::string ProgressBar::line(const TransferProgress& progress, double bytesPerSecond) {
    std::string text;
    // When expected is 0 or less the total is unknown: only the byte count and the rate appear,
    // with no bar, percent or time left.
    const bool known = progress.expected > 0;
    const double fraction =
        known ? std::clamp(static_cast<double>(progress.received) / static_cast<double>(progress.expected), 0.0, 1.0)
              : 0.0;
    if (known) {
        constexpr int width = 24;
        // The value is floored, so the bar and the percent are full only at completion: 300 of
        // 1200 bytes gives 0.25, 6 of 24 cells and "25 %".
        const int filled = static_cast<int>(std::floor(fraction * width));
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d %%", static_cast<int>(std::floor(fraction * 100.0)));
        text += percent;
        text += " [";
        for (int i = 0; i < width; ++i)
            text += i < filled ? "#" : "-";
        text += "] ";
        text += formatByteCount(progress.received) + " von " + formatByteCount(progress.expected);
    } else {
        text += formatByteCount(progress.received);
    }
    if (bytesPerSecond > 0) {
        text += " \u00b7 " + formatByteCount(static_cast<std::int64_t>(bytesPerSecond)) + "/s";
        if (known) {
            // Time left is rounded up to whole seconds: 900 bytes to go at 400 B/s is 2.25 s,
            // shown as "0:03".
            const double left = static_cast<double>(progress.expected - progress.received) / bytesPerSecond;
            text += " \u00b7 noch " + formatDuration(std::chrono::seconds(static_cast<long long>(std::ceil(left))));
        }
    }
    return text;
}

void ProgressBar::update(const TransferProgress& progress) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    if (!firstReceived_)
        firstReceived_ = progress.received;
    // No rate is shown during the first 0.2 s, when dividing by a tiny elapsed time would inflate
    // it.
    const double rate = elapsed > 0.2 ? static_cast<double>(progress.received - *firstReceived_) / elapsed : 0.0;
    // \r and "erase to end of line" redraw the same line.
    std::fprintf(out_, "\r%s\033[K", line(progress, rate).c_str());
    std::fflush(out_);
    drawn_ = true;
}

void ProgressBar::finish() {
    // Only a drawn bar gets the closing newline, so a run that never reported progress prints no
    // blank line.
    if (drawn_) {
        std::fputc('\n', out_);
        drawn_ = false;
    }
}

} // namespace vendaro
