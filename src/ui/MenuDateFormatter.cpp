/*
 * Formats dates for the user with one shared ICU German date-time formatter using relative day
 * names. When ICU could not create it, the stored-date format is used instead.
 */
#include "ui/MenuDateFormatter.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vendaro {

MenuDateFormatter::MenuDateFormatter()
    : format_(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMediumRelative, icu::DateFormat::kShort,
                                                      icu::Locale("de_DE"))) {}

MenuDateFormatter::~MenuDateFormatter() = default;

std::string MenuDateFormatter::format(Date date) const {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch());
    std::string text;
    // createDateTimeInstance can give null, for example without ICU data.
    if (!format_) // ICU without its data: an ISO date still tells the user when
        return formatStoredDate(date);
    icu::UnicodeString formatted;
    // UDate is milliseconds since the epoch, so any finer part of the date is dropped.
    format_->format(static_cast<UDate>(milliseconds.count()), formatted);
    return formatted.toUTF8String(text);
}

const MenuDateFormatter& menuDateFormatter() {
    // Created on first use and never freed, so the reference stays valid for the rest of the
    // process.
    static const MenuDateFormatter* formatter = new MenuDateFormatter();
    return *formatter;
}

} // namespace vendaro
