#pragma once

#include <optional>
#include <string>

namespace vendaro {

// Asks for a password on the controlling terminal (/dev/tty), never on stdin or the command
// line, with echo off; the terminal's settings come back even when a signal ends the process
// while it waits. None when there is no terminal (cron, a timer), or the terminal's input
// ends before anything was typed. Main thread only: it changes signal dispositions while it
// waits.
std::optional<std::string> readPasswordFromTerminal(const std::string& prompt);

} // namespace vendaro
