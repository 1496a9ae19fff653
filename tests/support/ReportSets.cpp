/*
 * Stores encoded records under reportSets; when encodeRecords gives nothing, no write happens.
 */
#include "support/ReportSets.h"

#include "settings/Settings.h"

namespace vendaro {

void setReportSets(Settings& settings, const std::vector<ReportSetRecord>& records) {
    if (auto data = encodeRecords(records))
        settings.setObject(Settings::Keys::reportSets, std::move(*data));
}

} // namespace vendaro
