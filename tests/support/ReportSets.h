#pragma once

#include "reports/ReportSetRecord.h"

#include <vector>

namespace vendaro {

// Stores records under "reportSets" in the stored form, as ReportSetStorage leaves them; a
// list that cannot be encoded leaves the key alone.
void setReportSets(Settings& settings, const std::vector<ReportSetRecord>& records);

} // namespace vendaro
