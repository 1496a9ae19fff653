#pragma once

#include "net/ClientIdentity.h"
#include "net/Result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vendaro {

// How an identity file is written: a PEM file with a certificate and its private key, or
// PKCS#12. detect tells them apart by their contents (a file from elsewhere may be named
// anything); a DER certificate alone is recognised as having no key.
enum class IdentityFileFormat { pem, pkcs12, detect };

// Asked once for the password of a protected file; none: there is nobody to ask.
using PasswordPrompt = std::function<std::optional<std::string>()>;

// Failures of decoding and importing come in a domain of their own, with a German description.
inline constexpr const char* kIdentityFileDomain = "de.vendaro.Backup.IdentityFile";
namespace identityFileError {
inline constexpr std::int64_t notIdentityFile = 1; // neither PEM nor PKCS#12, or no certificate in it
inline constexpr std::int64_t noPrivateKey = 2;
inline constexpr std::int64_t keyMismatch = 3; // no certificate in the file belongs to the key
inline constexpr std::int64_t wrongPassword = 4;
inline constexpr std::int64_t passwordUnavailable = 5; // protected, and the prompt gave nothing
inline constexpr std::int64_t unreadable = 6;          // PKCS#12 whose contents cannot be decrypted or read
// Of importing (platform/IdentityImport.h):
inline constexpr std::int64_t expired = 7;
inline constexpr std::int64_t storeUnusable = 8; // the store folder cannot be created or written
} // namespace identityFileError

// The error of that code with its German description.
SystemError identityFileFailure(std::int64_t code);

struct DecodedIdentity {
    IdentityCandidate candidate;   // certificate and key as PEM, issuer, expiry; name left empty
    std::string subjectCommonName; // empty when the certificate has none
    std::string sha256Fingerprint; // of the certificate's DER form, lower-case hex
};

// The certificate and the private key that belongs to it. The empty password (and, for
// PKCS#12, none at all) is tried before askPassword is called; without askPassword a protected
// file fails with passwordUnavailable. Safe from any thread.
Result<DecodedIdentity> decodeIdentityFile(std::string_view contents, IdentityFileFormat format,
                                           const PasswordPrompt& askPassword = {});

} // namespace vendaro
