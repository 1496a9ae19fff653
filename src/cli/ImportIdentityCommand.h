#pragma once

#include "platform/IdentityFile.h"
#include "platform/IdentityImport.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace vendaro {

// The import's outcome for a person, German, one fact a line: subject, issuer, expiry, where
// it was stored, whether the program will present it to the server, that the stored copy has
// no password and that the original can be deleted.
std::string describeIdentityImport(const IdentityImport& import);

// vendaro-backup-sync --import-identity FILE: imports into storeFolder, prints the outcome to
// out (nothing with quiet) or the failure to err; 0 on success, 1 on failure.
int runImportIdentityCommand(const std::filesystem::path& file, const std::filesystem::path& storeFolder, bool quiet,
                             const PasswordPrompt& askPassword, std::FILE* out, std::FILE* err);

} // namespace vendaro
