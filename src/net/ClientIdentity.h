#pragma once

#include "base/Date.h"

#include <chrono>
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
    std::optional<Date> notBefore;               // none when the start cannot be read
};

// The identity to use: issued by exactly "Backup Client CA", not expired at now and already
// valid (a server refuses a certificate before its start as surely as after its end), and of
// those the one that expires last; ties go to the store's order, an unreadable date never
// excludes.
std::optional<ClientIdentity> selectClientIdentity(const std::vector<IdentityCandidate>& candidates, Date now);

// How long before its end a certificate in use is announced as expiring.
inline constexpr std::chrono::days kCertificateWarningPeriod{30};

// The certificate of the store that a run uses or would have to use, with its dates.
struct ClientCertificate {
    enum class Validity { valid, expired, notYetValid };
    std::string name; // where it came from
    std::optional<Date> notBefore;
    std::optional<Date> notAfter;
    Validity validity = Validity::valid;

    // Valid, and ending within kCertificateWarningPeriod of now.
    bool expiresSoon(Date now) const {
        return validity == Validity::valid && notAfter && *notAfter - now <= kCertificateWarningPeriod;
    }
};

// The one selectClientIdentity chooses; without one, of the certificates issued by the client
// CA the one that expired last, else the one that starts first. None when the store holds
// no certificate of that CA at all.
std::optional<ClientCertificate> clientCertificate(const std::vector<IdentityCandidate>& candidates, Date now);

} // namespace vendaro
