/*
 * Forwards log lines to syslog(3) under a fixed ident and maps the four priorities onto syslog
 * levels; write logs at notice.
 */
#include "platform/Syslog.h"

#include <string>
#include <syslog.h>

namespace vendaro {

namespace {

int syslogPriority(SystemLog::Priority priority) {
    switch (priority) {
    case SystemLog::Priority::error:
        return LOG_ERR;
    case SystemLog::Priority::warning:
        return LOG_WARNING;
    case SystemLog::Priority::notice:
        // Notice falls through to the final return, which also catches any value outside the
        // listed enumerators.
        break;
    case SystemLog::Priority::info:
        return LOG_INFO;
    }
    return LOG_NOTICE;
}

} // namespace

Syslog::Syslog() {
    ::openlog("vendaro-backup", LOG_PID, LOG_USER);
}

void Syslog::write(std::string_view line) {
    writeAt(Priority::notice, line);
}

void Syslog::writeAt(Priority priority, std::string_view line) {
    // The copy supplies the terminating NUL that %s needs, which a string_view need not have.
    const std::string text(line);
    ::syslog(syslogPriority(priority), "%s", text.c_str()); // never use the text as a format
}

} // namespace vendaro
