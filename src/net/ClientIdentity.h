#pragma once

#include "base/Date.h"

#include <optional>
#include <string>
#include <vector>

namespace vendaro {

inline constexpr const char* kClientCAName = "Backup Client CA";

// A client certificate with its private key, as PEM text for the TLS handshake.
struct ClientIdentity {
    std::string name; // where it came from, for diagnostics only
    std::string certificatePem;
    std::string privateKeyPem;
};

// An identity from the store with the two certificate fields the choice depends on.
struct IdentityCandidate {
    ClientIdentity identity;
    std::optional<std::string> issuerCommonName; // none when the field cannot be read
    std::optional<Date> notAfter;                // none when the expiry cannot be read
};

// The identity to use: issued by exactly "Backup Client CA", not expired at now, and of those
// the one that expires last; ties go to the store's order, an unreadable expiry never expires.
std::optional<ClientIdentity> selectClientIdentity(const std::vector<IdentityCandidate>& candidates, Date now);

} // namespace vendaro
