#pragma once

#include "base/Date.h"
#include "errors/Result.h"
#include "platform/IdentityFile.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vendaro {

// What importing an identity did, and what it means for the identity choice.
struct IdentityImport {
    std::filesystem::path source;   // the file given; empty when it is the store's own copy
    std::filesystem::path storedAs; // the identity's file in the store
    bool alreadyStored = false;     // the store held this certificate already, in storedAs
    std::string subjectCommonName;
    std::optional<std::string> issuerCommonName;
    bool issuedByClientCA = false;            // the issuer is exactly "Backup Client CA"
    std::optional<Date> notAfter;             // none: the expiry cannot be read (never expires)
    bool chosen = false;                      // the identity choice over the store takes this one at now
    std::optional<std::string> chosenInstead; // otherwise the store's file it takes, if any
};

// Imports the identity in file (PKCS#12 or PEM, see decodeIdentityFile) into the store folder
// as "<subject>-<fingerprint>.pem", certificate and key unencrypted, the store's own format.
// The folder is created with mode 0700, or set to it when it was there with another mode; the
// file is written atomically with mode 0600, without a password (the agent reads it
// unattended). Its name is built from the certificate's subject and digest, never from the
// given file's name.
//
// An expired certificate, a file that is no identity, a key that does not belong to the
// certificate and a wrong password fail, and the store stays as it was. A certificate of
// another issuer is imported: the result says that the choice will not take it.
Result<IdentityImport> importIdentity(const std::filesystem::path& file, const std::filesystem::path& storeFolder,
                                      Date now, const PasswordPrompt& askPassword);

// The import's outcome for a person, German, one fact a line: subject, issuer, expiry, where
// it was stored, whether the program will present it to the server, that the stored copy has
// no password and that the original can be deleted. The command prints it, the agent's dialog
// shows it.
std::string describeIdentityImport(const IdentityImport& import);

// The store's file name for a certificate: the subject's letters, digits, '-' and '_' (others
// become '-'), at most 40 of them, then '-' and the first 16 hex digits of the digest.
std::string identityFileName(const std::string& subjectCommonName, const std::string& sha256Fingerprint);

} // namespace vendaro
