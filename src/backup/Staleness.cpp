/*
 * Applies the one staleness rule: strictly older than kStaleThreshold.
 */
#include "backup/Staleness.h"

namespace vendaro {

bool isStale(const std::optional<Date>& lastBackupCreated, Date now) {
    return lastBackupCreated && now - *lastBackupCreated > kStaleThreshold;
}

} // namespace vendaro
