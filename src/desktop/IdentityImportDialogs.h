#pragma once

#include "ui/IdentityImportFlow.h"

#include <filesystem>
#include <functional>

namespace vendaro {

// The Qt side of the certificate import: a file chooser for *.p12, *.pfx and *.pem starting in
// startFolder, a password dialog, the outcome in a message box, and the import itself into
// storeFolder (platform/IdentityImport, described as vendaro-backup-sync --import-identity
// does). Every dialog is modal and raised in front, as a tray agent has no window of its own.
// Main thread only.
IdentityImportFlow::Parts identityImportDialogs(std::filesystem::path storeFolder, std::filesystem::path startFolder,
                                                std::function<void()> startSync);

// The import into storeFolder as the flow sees it: the outcome's text, or the failure's
// German message, and whether a failure was the password.
IdentityImportAttempt importIdentityFile(const std::filesystem::path& file, const std::filesystem::path& storeFolder,
                                         const IdentityImportFlow::PasswordPrompt& askPassword);

} // namespace vendaro
