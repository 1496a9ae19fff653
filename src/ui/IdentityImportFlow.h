#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vendaro {

// Bringing in the client certificate without a terminal: from the menu item "Client-Zertifikat
// importieren …" (file chooser first) or from a file opened with the program in the file
// manager. The import itself is the one of vendaro-backup-sync --import-identity, with its
// checks and German texts; this is the order of the dialogs around it. Plain C++: the dialogs
// and the import come in as functions. Main queue only; the dialogs are modal.

// The menu item's title.
inline constexpr const char* kImportIdentityTitle = "Client-Zertifikat importieren \u2026";

// A wrong password may be typed again this often in all before the import gives up.
inline constexpr int kPasswordAttempts = 3;

// One try at importing the file, as the import reports it.
struct IdentityImportAttempt {
    enum class Status {
        imported,
        wrongPassword,    // protected, and the password given does not open it
        passwordNotGiven, // protected, and the password dialog was cancelled
        failed,           // any other failure: not an identity, expired, key mismatch, store unusable
    };
    Status status = Status::failed;
    bool willBeUsed = false; // imported, and the identity choice takes it from now on
    std::string text;        // the import's description of the outcome, or the failure's message
};

// What the outcome's message box shows.
struct IdentityImportResult {
    bool success = false; // information, else a warning
    std::string message;  // the headline
    std::string details;  // the import's own text, unchanged
};

class IdentityImportFlow {
public:
    using PasswordPrompt = std::function<std::optional<std::string>()>;

    struct Parts {
        // The file chooser (*.p12, *.pfx, *.pem); none: cancelled.
        std::function<std::optional<std::filesystem::path>()> chooseFile;
        // The password dialog for file; retry says that the password given before was wrong.
        // None: cancelled.
        std::function<std::optional<std::string>(const std::filesystem::path& file, bool retry)> askPassword;
        // Imports file into the identity store, calling the prompt when the file is protected.
        std::function<IdentityImportAttempt(const std::filesystem::path& file, const PasswordPrompt& askPassword)>
            import;
        std::function<void(const IdentityImportResult& result)> showResult;
        // A run, to fetch what the missing certificate held back.
        std::function<void()> startSync;
    };

    explicit IdentityImportFlow(Parts parts);

    // The menu item: the file chooser, then importFile.
    void run();

    // The password as often as it is wrong (up to kPasswordAttempts), the outcome in a message
    // box (nothing when a dialog was cancelled), and a run when the program now has an identity
    // it uses. Returns whether it has.
    bool importFile(const std::filesystem::path& file);

private:
    Parts parts_;
};

} // namespace vendaro
