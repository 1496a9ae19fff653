#pragma once

#include "errors/Result.h"
#include "net/ClientIdentity.h"

#include <cstddef>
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

// Identity files are a few kilobytes; a file far larger is not one and is not read.
inline constexpr std::size_t kMaxIdentityFileSize = 1024 * 1024;

// Asked once for the password of a protected file; none: there is nobody to ask.
using PasswordPrompt = std::function<std::optional<std::string>()>;

// Failures of decoding and importing are AppError::identityFile with the problem found.
using IdentityFileProblem = AppError::IdentityFileProblem;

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
