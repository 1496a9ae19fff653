/*
 * Checks the German text describeIdentityImport writes for an imported client certificate. It
 * covers the header line, issuer, validity, stored file, whether and why the certificate will or
 * will not be used, and the note on the unprotected copy. When a source file is known, a note that
 * the original can be deleted follows. Three records are derived from one base, so each expected
 * text differs from the first only where a field was changed.
 */
#include "cli/ImportIdentityCommand.h"

#include <gtest/gtest.h>

namespace vendaro {
namespace {

// The user learns whether the program will present the certificate (a wrong verdict sends them
// looking in the wrong place), that the stored copy has no password, and that the original
// can go, unless the original is the stored copy.
TEST(ImportIdentityCommandTest, SaysWhetherTheIdentityWillBeUsed) {
    // The base case is issued by the client CA and chosen, with a source outside the store.
    // notAfter at Date::max() prints as "unbegrenzt".
    IdentityImport chosen;
    chosen.storedAs = "/home/anna/.local/share/de.vendaro.Backup/identities/Kasse-1-0123456789abcdef.pem";
    chosen.subjectCommonName = "Kasse 1";
    chosen.issuerCommonName = "Backup Client CA";
    chosen.issuedByClientCA = true;
    chosen.notAfter = Date::max();
    chosen.chosen = true;
    chosen.source = "/media/stick/Kasse 1.p12";

    IdentityImport foreign = chosen;
    // The issuer matches the expected name except for letter case, and issuedByClientCA is false.
    // The issuer line then sets the expected name next to it, so the user can see the difference.
    foreign.issuerCommonName = "backup client ca";
    foreign.issuedByClientCA = false;
    foreign.chosen = false;
    // chosenInstead does not appear in this text: the reason given is the issuer, not another
    // certificate.
    foreign.chosenInstead = "buero.p12";

    IdentityImport outlasted = chosen;
    outlasted.chosen = false;
    outlasted.chosenInstead = "buero.p12";
    // alreadyStored changes the header to say the certificate is already in the folder. The reason
    // line names chosenInstead as the certificate still in use, one that lasts at least as long.
    outlasted.alreadyStored = true;
    // With an empty source, no line about deleting an original is printed. That matches a store
    // file given as its own source.
    outlasted.source.clear(); // the store's own file was given

    const std::pair<IdentityImport, std::string> cases[] = {
        {chosen, "Zertifikat importiert: Kasse 1\n"
                 "  Aussteller: Backup Client CA\n"
                 "  G\u00fcltig bis: unbegrenzt\n"
                 "  Datei: /home/anna/.local/share/de.vendaro.Backup/identities/Kasse-1-0123456789abcdef.pem\n"
                 "  Wird f\u00fcr die Verbindung zum Server verwendet.\n"
                 "  Die Kopie im Zertifikatsordner hat kein Passwort, damit das Programm sie ohne R\u00fcckfrage "
                 "lesen kann; nur dieses Benutzerkonto darf sie lesen.\n"
                 "  Die Originaldatei /media/stick/Kasse 1.p12 wird nicht mehr gebraucht und kann gel\u00f6scht "
                 "werden.\n"},
        {foreign, "Zertifikat importiert: Kasse 1\n"
                  "  Aussteller: backup client ca \u2013 nicht \u201eBackup Client CA\u201c\n"
                  "  G\u00fcltig bis: unbegrenzt\n"
                  "  Datei: /home/anna/.local/share/de.vendaro.Backup/identities/Kasse-1-0123456789abcdef.pem\n"
                  "  Wird nicht verwendet: Nur Zertifikate von \u201eBackup Client CA\u201c werden verwendet.\n"
                  "  Die Kopie im Zertifikatsordner hat kein Passwort, damit das Programm sie ohne R\u00fcckfrage "
                  "lesen kann; nur dieses Benutzerkonto darf sie lesen.\n"
                  "  Die Originaldatei /media/stick/Kasse 1.p12 wird nicht mehr gebraucht und kann gel\u00f6scht "
                  "werden.\n"},
        {outlasted, "Zertifikat ist bereits im Zertifikatsordner: Kasse 1\n"
                    "  Aussteller: Backup Client CA\n"
                    "  G\u00fcltig bis: unbegrenzt\n"
                    "  Datei: /home/anna/.local/share/de.vendaro.Backup/identities/Kasse-1-0123456789abcdef.pem\n"
                    "  Wird nicht verwendet: Verwendet wird weiterhin buero.p12, das mindestens so lange "
                    "g\u00fcltig ist.\n"
                    "  Die Kopie im Zertifikatsordner hat kein Passwort, damit das Programm sie ohne R\u00fcckfrage "
                    "lesen kann; nur dieses Benutzerkonto darf sie lesen.\n"},
    };
    for (const auto& [import, expected] : cases)
        EXPECT_EQ(describeIdentityImport(import), expected);
}

} // namespace
} // namespace vendaro
