#pragma once

#include "base/Date.h"

#include <memory>
#include <string>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class DateFormat;
U_NAMESPACE_END

namespace vendaro {

// German dates as the menu and the notifications show them: "heute, 22:15", "gestern, 22:15",
// "06.12.2026, 22:15" (medium date, short time, relative day names) in the local time zone.
// Main queue only: ICU's formatters are not safe for concurrent use.
class MenuDateFormatter {
public:
    MenuDateFormatter();
    ~MenuDateFormatter();

    std::string format(Date date) const;

private:
    std::unique_ptr<icu::DateFormat> format_;
};

// The one formatter for every date the user sees; created on first use.
const MenuDateFormatter& menuDateFormatter();

} // namespace vendaro
