#include "cli/ImportIdentityCommand.h"

namespace vendaro {

std::string describeIdentityImport(const IdentityImport& import) {
    const std::string subject = import.subjectCommonName.empty() ? "(ohne Namen)" : import.subjectCommonName;
    std::string text = import.alreadyStored ? "Zertifikat ist bereits im Zertifikatsordner: " + subject + "\n"
                                            : "Zertifikat importiert: " + subject + "\n";
    text += "  Aussteller: " + import.issuerCommonName.value_or("(unbekannt)");
    if (!import.issuedByClientCA)
        text += std::string(" \u2013 nicht \u201e") + kClientCAName + "\u201c";
    text += "\n";
    // A Date cannot hold the years far ahead some certificates name; they are the latest date.
    text += "  G\u00fcltig bis: " +
            (import.notAfter && *import.notAfter != Date::max() ? formatLocalDate(*import.notAfter, "%d.%m.%Y, %H:%M")
                                                                : "unbegrenzt") +
            "\n";
    text += "  Datei: " + import.storedAs.string() + "\n";
    if (import.chosen)
        text += "  Wird f\u00fcr die Verbindung zum Server verwendet.\n";
    else if (!import.issuedByClientCA)
        text += std::string("  Wird nicht verwendet: Nur Zertifikate von \u201e") + kClientCAName +
                "\u201c werden verwendet.\n";
    else if (import.chosenInstead)
        text += "  Wird nicht verwendet: Verwendet wird weiterhin " + *import.chosenInstead +
                ", das mindestens so lange g\u00fcltig ist.\n";
    else
        text += "  Wird nicht verwendet.\n";
    // The agent reads the store unattended, so the copy cannot keep a password; the user
    // should know, and that the original (perhaps on a stick or in the mail) is not needed.
    text += "  Die Kopie im Zertifikatsordner hat kein Passwort, damit das Programm sie ohne R\u00fcckfrage lesen "
            "kann; nur dieses Benutzerkonto darf sie lesen.\n";
    if (!import.source.empty())
        text += "  Die Originaldatei " + import.source.string() +
                " wird nicht mehr gebraucht und kann gel\u00f6scht werden.\n";
    return text;
}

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
