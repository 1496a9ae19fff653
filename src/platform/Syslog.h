#pragma once

#include "base/SystemLog.h"

namespace vendaro {

// syslog(3) under the ident "vendaro-backup"; a line without a priority goes out as a notice.
class Syslog final : public SystemLog {
public:
    Syslog();
    void write(std::string_view line) override;
    void writeAt(Priority priority, std::string_view line) override;
};

} // namespace vendaro
