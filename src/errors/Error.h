#pragma once

#include "errors/AppError.h"
#include "errors/SystemError.h"

#include <string>
#include <variant>

namespace vendaro {

// What a failed operation hands on: one of the program's own failures, or the platform's.
using Error = std::variant<AppError, SystemError>;

// The one function that words any error for the user.
std::string userMessage(const Error& error);

// A run whose results the settings did not take (the files are there, the record is not):
// "Das Ergebnis konnte nicht in den Einstellungen gespeichert werden (<userMessage>). Bitte die
// Administration informieren."
std::string recordFailureMessage(const Error& error);

// What an error is, stored beside its message (the settings' lastErrorKind and
// lastReportErrorKind): the AppError's kindName ("noIdentity", "http", …), "network" for the
// platform's errors that say the network failed (urlError::isNetworkFailure), or "system" for
// the platform's other errors. Decisions about a stored error are made from this, never from its
// wording.
std::string errorKind(const Error& error);
inline constexpr const char* kSystemErrorKind = "system";
inline constexpr const char* kNetworkErrorKind = "network";

// The error for the log line: an AppError's case and payload, a SystemError's domain and code.
std::string debugDescription(const Error& error);

} // namespace vendaro
