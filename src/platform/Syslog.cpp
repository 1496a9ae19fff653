#include "platform/Syslog.h"

#include <string>
#include <syslog.h>

namespace vendaro {

Syslog::Syslog() {
    ::openlog("vendaro-backup", LOG_PID, LOG_USER);
}

void Syslog::write(std::string_view line) {
    const std::string text(line);
    ::syslog(LOG_NOTICE, "%s", text.c_str()); // never use the text as a format
}

} // namespace vendaro
