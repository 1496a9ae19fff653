#include "net/ClientIdentity.h"

namespace vendaro {

std::optional<ClientIdentity> selectClientIdentity(const std::vector<IdentityCandidate>& candidates, Date now) {
    const IdentityCandidate* best = nullptr;
    Date bestExpiry = Date::min();
    for (const auto& candidate : candidates) {
        if (candidate.issuerCommonName != kClientCAName) // whole text, case-sensitive
            continue;
        const Date expiry = candidate.notAfter.value_or(Date::max());
        if (!(expiry > now))
            continue;
        if (!best || expiry > bestExpiry) {
            best = &candidate;
            bestExpiry = expiry;
        }
    }
    if (!best)
        return std::nullopt;
    return best->identity;
}

} // namespace vendaro
