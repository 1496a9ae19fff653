/*
 * Runs importIdentity with the current time and the given password prompt, then reports the
 * result: the error's user message on err with exit code 1, or the import description on out with
 * exit code 0.
 */
#include "cli/ImportIdentityCommand.h"

namespace vendaro {

int runImportIdentityCommand(const std::filesystem::path& file, const std::filesystem::path& storeFolder, bool quiet,
                             const PasswordPrompt& askPassword, std::FILE* out, std::FILE* err) {
    auto imported = importIdentity(file, storeFolder, std::chrono::system_clock::now(), askPassword);
    if (!imported) {
        std::fprintf(err, "Zertifikat aus %s nicht importiert: %s\n", file.c_str(),
                     userMessage(imported.error()).c_str());
        return 1;
    }
    if (!quiet)
        std::fprintf(out, "%s", describeIdentityImport(imported.value()).c_str());
    return 0;
}

} // namespace vendaro
