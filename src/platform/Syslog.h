#pragma once

#include "base/SystemLog.h"

namespace vendaro {

// syslog(3) under the ident "vendaro-backup".
class Syslog final : public SystemLog {
public:
    Syslog();
    void write(std::string_view line) override;
};

} // namespace vendaro
