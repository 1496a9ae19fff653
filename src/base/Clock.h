#pragma once

#include "base/Date.h"

namespace vendaro {

// The wall clock, as a seam: tests drive time by hand.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
};

class SystemClock final : public Clock {
public:
    Date now() const override { return std::chrono::system_clock::now(); }
};

} // namespace vendaro
