#pragma once

#include "base/Clock.h"

namespace vendaro::test {

// A wall clock that shows what the test sets.
class FixedClock final : public Clock {
public:
    explicit FixedClock(Date now) : now_(now) {}
    Date now() const override { return now_; }
    void set(Date now) { now_ = now; }

private:
    Date now_;
};

} // namespace vendaro::test
