#pragma once

#include "platform/IdentityFile.h"
#include "platform/IdentityImport.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace vendaro {

// vendaro-backup-sync --import-identity FILE: imports into storeFolder, prints the outcome to
// out (describeIdentityImport; nothing with quiet) or the failure to err; 0 on success, 1 on failure.
int runImportIdentityCommand(const std::filesystem::path& file, const std::filesystem::path& storeFolder, bool quiet,
                             const PasswordPrompt& askPassword, std::FILE* out, std::FILE* err);

} // namespace vendaro
