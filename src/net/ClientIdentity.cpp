/*
 * Picks the client identity for TLS from the store's candidates and describes the certificate a
 * run uses. chosenCandidate holds the rule both public functions share. clientCertificate falls
 * back to an expired or a not yet started certificate of the client CA only when chosenCandidate
 * finds none.
 */
#include "net/ClientIdentity.h"

namespace vendaro {

namespace {

bool fromClientCA(const IdentityCandidate& candidate) {
    return candidate.issuerCommonName == kClientCAName; // whole text, case-sensitive
}

bool hasStarted(const IdentityCandidate& candidate, Date now) {
    // A missing start counts as already started.
    return candidate.notBefore.value_or(Date::min()) <= now;
}

const IdentityCandidate* chosenCandidate(const std::vector<IdentityCandidate>& candidates, Date now) {
    const IdentityCandidate* best = nullptr;
    Date bestExpiry = Date::min();
    for (const auto& candidate : candidates) {
        if (!fromClientCA(candidate) || !hasStarted(candidate, now))
            continue;
        // A missing end counts as never expiring; an end equal to now excludes the candidate.
        const Date expiry = candidate.notAfter.value_or(Date::max());
        if (!(expiry > now))
            continue;
        // Only a strictly later end replaces the best, so among equal ends the first in store
        // order wins.
        if (!best || expiry > bestExpiry) {
            best = &candidate;
            bestExpiry = expiry;
        }
    }
    return best;
}

ClientCertificate describe(const IdentityCandidate& candidate, ClientCertificate::Validity validity) {
    return {.name = candidate.identity.name,
            .notBefore = candidate.notBefore,
            .notAfter = candidate.notAfter,
            .validity = validity};
}

} // namespace

std::optional<ClientIdentity> selectClientIdentity(const std::vector<IdentityCandidate>& candidates, Date now) {
    if (const IdentityCandidate* best = chosenCandidate(candidates, now))
        return best->identity;
    return std::nullopt;
}

std::optional<ClientCertificate> clientCertificate(const std::vector<IdentityCandidate>& candidates, Date now) {
    using Validity = ClientCertificate::Validity;
    if (const IdentityCandidate* best = chosenCandidate(candidates, now))
        return describe(*best, Validity::valid);
    const IdentityCandidate* expired = nullptr;
    const IdentityCandidate* early = nullptr;
    for (const auto& candidate : candidates) {
        if (!fromClientCA(candidate))
            continue;
        // hasStarted can fail only for a candidate that has a start, so notBefore is present here
        // for both the candidate and the one kept in early.
        if (!hasStarted(candidate, now)) {
            if (!early || *candidate.notBefore < *early->notBefore)
                early = &candidate;
        } else if (!expired || candidate.notAfter > expired->notAfter) {
            expired = &candidate; // started and not chosen: its end has passed
        }
    }
    // The expired one first: a replacement that has not started yet is less news than the
    // one in use running out.
    if (expired)
        return describe(*expired, Validity::expired);
    if (early)
        return describe(*early, Validity::notYetValid);
    // The store holds no certificate from the client CA.
    return std::nullopt;
}

} // namespace vendaro
