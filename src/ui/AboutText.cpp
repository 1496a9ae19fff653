/*
 * Builds the About box's text from plain strings. The notice line has the local-time year of a
 * reference date put in for each "%YEAR%", and then every range of two equal years is reduced to
 * one year. The reference date is the executable's modification time. The helpers in the anonymous
 * namespace keep no state except the ICU pattern, which is compiled once and shared by every call.
 */
#include "ui/AboutText.h"

#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace vendaro {

namespace {

// When localtime_r fails, the placeholder is returned, so the notice keeps "%YEAR%" instead of a
// wrong year. tm_year counts from 1900, so 126 becomes "2026".
std::string yearText(Date date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    if (!::localtime_r(&seconds, &local))
        return "%YEAR%";
    return std::to_string(local.tm_year + 1900);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that itself contains the
    // searched text is not replaced again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ICU rather than std::regex: \d, \s and the two dashes have to be matched as Unicode
// characters, not as the bytes of their UTF-8 form.
std::string collapseEqualYearRanges(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    // Compiled on the first call and kept for the process. The backreference \1 requires the
    // second year to equal the first: "2026 – 2026" matches, "2025 – 2026" does not. A failed
    // compile leaves nullptr, and every call then returns its input unchanged.
    static const auto* pattern = [] {
        UErrorCode compileStatus = U_ZERO_ERROR;
        auto* compiled = icu::RegexPattern::compile(u"(\\d{4})\\s*[-\u2013\u2014]\\s*\\1", 0, compileStatus);
        return U_SUCCESS(compileStatus) ? compiled : nullptr;
    }();
    if (!pattern)
        return text;
    // Converted to UTF-16 so that each dash is one character for the pattern.
    const auto input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status))
        return text;
    // "$1" replaces each whole match by its first year: "© 2026 – 2026 Firma" becomes "© 2026
    // Firma".
    const icu::UnicodeString replaced = matcher->replaceAll(u"$1", status);
    if (U_FAILURE(status))
        return text;
    std::string out;
    replaced.toUTF8String(out);
    return out;
}

// Both a missing and an empty value show as "?".
std::string orQuestionMark(const std::optional<std::string>& value) {
    return value && !value->empty() ? *value : "?";
}

} // namespace

std::string aboutNoticeLine(std::string_view raw, Date referenceDate) {
    // The year is put in before collapsing, so a raw "2026–%YEAR%" with a reference year of 2026
    // ends as "2026".
    return collapseEqualYearRanges(replaceAll(std::string(raw), "%YEAR%", yearText(referenceDate)));
}

Date aboutReferenceDate(const std::filesystem::path& executable) {
    struct stat info {};
    // When stat fails, for example on a missing file, the current time is used instead.
    if (::stat(executable.c_str(), &info) != 0)
        return std::chrono::system_clock::now();
    // Seconds and nanoseconds of st_mtim are added and then cast to Date's own duration.
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

std::string aboutText(const std::optional<std::string>& version, const std::optional<std::string>& build,
                      const Url& serverURL, const std::optional<std::string>& noticeLine) {
    const std::string host = serverURL.host();
    // A URL with no host shows its whole text, so the server line is never left empty.
    std::string text = "Version " + orQuestionMark(version) + " (Build " + orQuestionMark(build) + ")\n\n" +
                       "Lädt das tägliche Datenbank-Backup, die belegten Sitzplätze und die Verkaufsberichte "
                       "automatisch vom Vendaro Server herunter.\n\n" +
                       "Server: " + (host.empty() ? serverURL.text() : host);
    // An empty notice line is left out, the same as a missing one.
    if (noticeLine && !noticeLine->empty())
        text += "\n\n" + *noticeLine;
    return text;
}

} // namespace vendaro
