#pragma once

#include "base/Date.h"

#include <chrono>
#include <optional>

namespace vendaro {

// When the newest backup counts as stale: the menu's warning, the "Backup veraltet"
// notification and the command's --status all use this one rule.

// Stale when more than this old (strictly): a nightly backup plus two hours of slack.
inline constexpr std::chrono::seconds kStaleThreshold{93600};

// No backup yet is not stale: there is nothing to be old.
bool isStale(const std::optional<Date>& lastBackupCreated, Date now);

} // namespace vendaro
