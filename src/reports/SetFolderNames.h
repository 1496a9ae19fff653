#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vendaro {

// Names of a report set's directory; each takes a set name that passed validation.

// "YYYYMMDD-hhmmss" gives "YYYY-MM-DD_hhmm".
std::string folderBaseName(std::string_view set);
// 100 names: the base name, the base name with seconds, then that name with " 2" to " 99".
std::vector<std::string> folderNameCandidates(std::string_view set);
// The base name with seconds, a space and the first 8 characters of uuidText.
std::string fallbackFolderName(std::string_view set, std::string_view uuidText);
// A fresh random UUID in canonical upper-case text form.
std::string randomUuidText();

// A name that stays inside the directory it is appended to and is no hidden entry: not empty,
// no "/", no NUL, no leading "." (which also rules out "." and "..").
bool isPlainName(std::string_view name);

} // namespace vendaro
