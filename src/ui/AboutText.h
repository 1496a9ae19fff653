#pragma once

#include "base/Date.h"
#include "net/Url.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vendaro {

// The notice line of the About box: every "%YEAR%" becomes the Gregorian year of
// referenceDate in the local time zone, then a range of two equal years ("2026 – 2026", with
// a hyphen-minus, an en dash or an em dash and optional white space) becomes that one year.
// UTF-8 in and out.
std::string aboutNoticeLine(std::string_view raw, Date referenceDate);

// The date the notice line counts from: the modification time of the executable
// (/proc/self/exe, the running program), else the current time.
Date aboutReferenceDate(const std::filesystem::path& executable = "/proc/self/exe");

// The About box's text: version and build ("?" when missing or empty), what the program does,
// the server's host (the whole URL when it has none) and, when there is one, the notice line;
// lines joined with "\n".
std::string aboutText(const std::optional<std::string>& version, const std::optional<std::string>& build,
                      const Url& serverURL, const std::optional<std::string>& noticeLine);

} // namespace vendaro
