/*
 * Runs the dialogs around one identity import. The chooser is optional, the import is retried
 * while the password is wrong, the outcome goes to a message box, and a sync starts when the new
 * identity will be used.
 */
#include "ui/IdentityImportFlow.h"

namespace vendaro {

IdentityImportFlow::IdentityImportFlow(Parts parts) : parts_(std::move(parts)) {}

void IdentityImportFlow::run() {
    const auto file = parts_.chooseFile();
    // A cancelled chooser ends the flow with no message.
    if (file)
        importFile(*file);
}

bool IdentityImportFlow::importFile(const std::filesystem::path& file) {
    bool retry = false;
    for (int attempt = 1;; ++attempt) {
        const IdentityImportAttempt outcome =
            parts_.import(file, [this, &file, retry] { return parts_.askPassword(file, retry); });
        switch (outcome.status) {
        case IdentityImportAttempt::Status::imported:
            parts_.showResult({.success = outcome.willBeUsed,
                               .message = outcome.willBeUsed
                                              ? "Das Client-Zertifikat wurde importiert."
                                              : "Das Client-Zertifikat wurde importiert, wird aber nicht verwendet.",
                               .details = outcome.text});
            // startSync may be empty, and it is only called when the identity will be used.
            if (outcome.willBeUsed && parts_.startSync)
                parts_.startSync();
            return outcome.willBeUsed;
        case IdentityImportAttempt::Status::passwordNotGiven:
            return false; // the user cancelled: nothing to report
        case IdentityImportAttempt::Status::wrongPassword:
            // With kPasswordAttempts at 3, wrong passwords on tries 1 and 2 ask again. A third
            // wrong one falls through to the failure message.
            if (attempt < kPasswordAttempts) {
                retry = true;
                continue;
            }
            [[fallthrough]];
        case IdentityImportAttempt::Status::failed:
            parts_.showResult({.success = false,
                               .message = "Zertifikat aus " + file.filename().string() + " nicht importiert.",
                               .details = outcome.text});
            return false;
        }
        // Reached only for a status value outside the four listed ones.
        return false;
    }
}

} // namespace vendaro
