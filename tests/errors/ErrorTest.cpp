/*
 * Pins the German user texts, the stored kind names and the log forms of AppError and of
 * SystemError in the URL, POSIX and other domains, as produced by errorDescription, userMessage,
 * errorKind, kindName and debugDescription. Most tests walk a table of cases in a loop and attach
 * the case's debug form to each failure, so a failing row names itself. userMessage is expected to
 * word a fixed set of URL-domain codes itself and to return the error's own description for the
 * other codes and domains tried. The identity tests also bound texts, counted in UTF-8 characters,
 * to a 70-character menu line.
 */
#include "errors/Error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vendaro {
namespace {

// Each row is checked through both the member errorDescription() and the free userMessage(), so
// the two must agree byte for byte. The http rows show the status printed as a plain integer,
// including negative. The identityTooOpen rows show that a path needing quotes is wrapped in
// single quotes, with each apostrophe written as '\'' so the command pastes into a shell
// unchanged.
TEST(ErrorTest, EveryAppErrorHasItsExactMessage) {
    const struct {
        AppError error;
        std::string message;
    } cases[] = {
        {AppError::invalidReply(), "Ung\u00fcltige Antwort vom Server."},
        {AppError::http(404), "Der Server antwortete mit HTTP 404."},
        {AppError::http(503), "Der Server antwortete mit HTTP 503."},
        {AppError::http(10000), "Der Server antwortete mit HTTP 10000."}, // no digit grouping
        {AppError::http(-1), "Der Server antwortete mit HTTP -1."},
        {AppError::folder("/home/anna/Downloads/vendaro_backup"),
         "Der Ordner /home/anna/Downloads/vendaro_backup kann nicht verwendet werden."}, // no tilde, no quotes
        {AppError::folder("/srv/Sicherungen f\u00fcr \"B\u00fcro\""),
         "Der Ordner /srv/Sicherungen f\u00fcr \"B\u00fcro\" kann nicht verwendet werden."},
        {AppError::noIdentity(), "Client-Zertifikat fehlt: vendaro-backup-sync --import-identity DATEI"},
        {AppError::rateLimited(), "Bitte einige Sekunden warten und erneut versuchen."},
        {AppError::invalidManifest(), "Die Backup-Beschreibung vom Server ist ung\u00fcltig."},
        {AppError::invalidReportManifest(), "Die Berichtsbeschreibung vom Server ist ung\u00fcltig."},
        {AppError::reportBusy(),
         "Auf dem Server wird gerade bereits ein Bericht erstellt. Bitte in einer Minute erneut versuchen."},
        {AppError::reportFailed(), "Der Bericht konnte auf dem Server nicht erstellt werden."},
        // U+2013 EN DASH, written as its bytes so that no editor can swap it for a hyphen.
        {AppError::sizeMismatch(), "Die Dateigr\u00f6\u00dfe stimmt nicht \xe2\x80\x93 Download verworfen."},
        {AppError::hashMismatch(), "Die Pr\u00fcfsumme stimmt nicht \xe2\x80\x93 Download verworfen."},
        // The command that mends it, ready to paste; a path a shell would split is quoted.
        {AppError::identityTooOpen("/home/anna/.local/share/de.vendaro.Backup/identities/buero.p12"),
         "Client-Zertifikat f\u00fcr andere zug\u00e4nglich, nicht verwendet \xe2\x80\x93 chmod 600 "
         "/home/anna/.local/share/de.vendaro.Backup/identities/buero.p12"},
        {AppError::identityTooOpen("/home/anna/K\u00fcche/Anna's Kasse.p12"),
         "Client-Zertifikat f\u00fcr andere zug\u00e4nglich, nicht verwendet \xe2\x80\x93 chmod 600 "
         "'/home/anna/K\u00fcche/Anna'\\''s Kasse.p12'"},
        {AppError::identityForeign("/ids/a.pem"), "Client-Zertifikat geh\u00f6rt anderem Benutzer, nicht verwendet "
                                                  "\xe2\x80\x93 vendaro-backup-sync --import-identity /ids/a.pem"},
        {AppError::identityProtected("/ids/a.p12"), "Client-Zertifikat hat ein Passwort, nicht verwendet "
                                                    "\xe2\x80\x93 vendaro-backup-sync --import-identity /ids/a.p12"},
        {AppError::identityFile(AppError::IdentityFileProblem::wrongPassword),
         "Das Passwort ist falsch. Bitte erneut versuchen oder das Passwort bei der Administration erfragen."},
        {AppError::identityExpired("01.02.2026"),
         "Das Zertifikat ist am 01.02.2026 abgelaufen. Bitte ein neues Zertifikat bei der Administration anfordern."},
        {AppError::identityStore("/ids", "Keine Berechtigung"),
         "Der Zertifikatsordner /ids kann nicht verwendet werden (Keine Berechtigung). Bitte die Administration "
         "informieren."},
    };
    // The debug form streamed after each check tells which factory a failing row came from, since
    // the messages alone do not.
    for (const auto& [error, message] : cases) {
        EXPECT_EQ(error.errorDescription(), message) << error.debugDescription();
        EXPECT_EQ(userMessage(error), message) << error.debugDescription();
    }
}

// The kind names are stored in settings files beside the message (errorKind) and read back by
// the menu: a renamed or swapped row would misread every file written before.
TEST(ErrorTest, EveryCaseKeepsItsStoredNameAndItsLogForm) {
    using Problem = AppError::IdentityFileProblem;
    // kind is a C string because kindName returns one and is compared with EXPECT_STREQ, while
    // errorKind returns a std::string.
    const struct {
        AppError error;
        const char* kind;
        std::string debug;
    } cases[] = {
        {AppError::http(503), "http", "http(503)"},
        {AppError::folder("/f"), "folder", "folder(/f)"},
        {AppError::noIdentity(), "noIdentity", "noIdentity"},
        {AppError::rateLimited(), "rateLimited", "rateLimited"},
        {AppError::invalidManifest(), "invalidManifest", "invalidManifest"},
        {AppError::invalidReportManifest(), "invalidReportManifest", "invalidReportManifest"},
        {AppError::reportBusy(), "reportBusy", "reportBusy"},
        {AppError::reportFailed(), "reportFailed", "reportFailed"},
        {AppError::sizeMismatch(), "sizeMismatch", "sizeMismatch"},
        {AppError::hashMismatch(), "hashMismatch", "hashMismatch"},
        {AppError::insufficientSpace("/f", 10, 5), "insufficientSpace",
         "insufficientSpace(/f, required 10, available 5)"},
        {AppError::tooManyReportFiles(12, 10), "tooManyReportFiles", "tooManyReportFiles(12, limit 10)"},
        {AppError::identityTooOpen("/i"), "identityTooOpen", "identityTooOpen(/i)"},
        {AppError::identityForeign("/i"), "identityForeign", "identityForeign(/i)"},
        {AppError::identityProtected("/i"), "identityProtected", "identityProtected(/i)"},
        {AppError::identityOutdated("01.02.2026"), "identityOutdated", "identityOutdated(01.02.2026)"},
        {AppError::identityNotYetValid("01.02.2026"), "identityNotYetValid", "identityNotYetValid(01.02.2026)"},
        {AppError::identityFile(Problem::notIdentityFile), "identityFile", "identityFile(notIdentityFile)"},
        {AppError::identityFile(Problem::noPrivateKey), "identityFile", "identityFile(noPrivateKey)"},
        {AppError::identityFile(Problem::keyMismatch), "identityFile", "identityFile(keyMismatch)"},
        {AppError::identityFile(Problem::wrongPassword), "identityFile", "identityFile(wrongPassword)"},
        {AppError::identityFile(Problem::passwordUnavailable), "identityFile", "identityFile(passwordUnavailable)"},
        {AppError::identityFile(Problem::unreadable), "identityFile", "identityFile(unreadable)"},
        {AppError::identityExpired("01.02.2026"), "identityExpired", "identityExpired(01.02.2026)"},
        {AppError::identityStore("/s", "r"), "identityStore", "identityStore(/s, r)"},
        {AppError::settingsUnreadable("r"), "settingsUnreadable", "settingsUnreadable(r)"},
        {AppError::folderNameNotStorable("/f"), "folderNameNotStorable", "folderNameNotStorable(/f)"},
    };
    // Holds every message seen so far, so a later row whose text equals an earlier one fails the
    // uniqueness check below.
    std::vector<std::string> messages;
    for (const auto& [error, kind, debug] : cases) {
        // The static kindName of kind() and the free errorKind must both give the stored name; the
        // identityFile rows share one name across every IdentityFileProblem and differ only in the
        // debug form.
        EXPECT_STREQ(AppError::kindName(error.kind()), kind) << debug;
        EXPECT_EQ(errorKind(error), kind) << debug;
        // Cases with a payload print it in parentheses after the case name, several values
        // comma-separated with their labels, e.g. insufficientSpace(/f, required 10, available 5);
        // cases without one print the bare name.
        EXPECT_EQ(debugDescription(error), debug);
        // Every message is the case's own: none falls through to a shared fallback.
        const std::string message = userMessage(error);
        EXPECT_FALSE(message.empty()) << debug;
        // Counting before pushing makes a duplicate show up on the second row that carries it,
        // with both the debug form and the text in the failure output.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), message), 0) << debug << ": " << message;
        messages.push_back(message);
    }
}

// Several codes share one wording: three map to the unreachable text, two to offline, two to the
// certificate text. Each code not in that set is expected to come back as the SystemError's own
// description string.
TEST(ErrorTest, UrlErrorsGetTheirOwnWording) {
    const std::string unreachable = "Der Server ist nicht erreichbar.";
    const std::string offline = "Keine Internetverbindung.";
    const std::string certificate = "Der Server lehnt das Client-Zertifikat ab. Zertifikatsordner pr\u00fcfen.";
    const struct {
        std::int64_t code;
        std::string message;
    } cases[] = {
        {-999, "Vorgang abgebrochen."},
        {-1001, "Zeit\u00fcberschreitung bei der Verbindung zum Server."},
        {-1003, unreachable},
        {-1004, unreachable},
        {-1006, unreachable},
        {-1005, offline},
        {-1009, offline},
        {-1200, "Sichere Verbindung fehlgeschlagen. Zertifikatsordner pr\u00fcfen."},
        {-1205, certificate},
        {-1206, certificate},
        // The rest, including the codes between -1009 and -999, keep the error's own description.
        {-1002, "eigene Beschreibung"},
        {-1000, "eigene Beschreibung"},
        {-1007, "eigene Beschreibung"},
        {-1008, "eigene Beschreibung"},
        {-1202, "eigene Beschreibung"},
        {-1, "eigene Beschreibung"},
        {0, "eigene Beschreibung"},
    };
    // Each case builds a URL-domain error carrying a fixed description, so an unworded code is
    // recognised by getting exactly that string back.
    for (const auto& [code, message] : cases)
        EXPECT_EQ(userMessage(SystemError{SystemError::urlDomain, code, "eigene Beschreibung"}), message) << code;
}

// The identity texts name the fix; the menu's error line shows 70 characters before it
// shortens, so the fix must not be cut off.
TEST(ErrorTest, IdentityTextsFitTheMenuLine) {
    // Counts characters in UTF-8 text by counting every byte that is not a continuation byte
    // (10xxxxxx); e.g. a two-byte umlaut counts once.
    const auto characters = [](const std::string& text) {
        return std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
    };
    // These three messages carry no path, so the whole text must fit the line.
    for (const std::string& text :
         {userMessage(AppError::noIdentity()), userMessage(SystemError{SystemError::urlDomain, -1200, ""}),
          userMessage(SystemError{SystemError::urlDomain, -1205, ""})})
        EXPECT_LE(characters(text), 70) << text;
    // A skipped store file: its path is longer than the line, so the reason comes first and
    // fits; the command follows for the notification and the terminal.
    const std::string file = "/home/anna/.local/share/de.vendaro.Backup/identities/buero.p12";
    for (const AppError& error :
         {AppError::identityTooOpen(file), AppError::identityForeign(file), AppError::identityProtected(file)}) {
        const std::string text = userMessage(error);
        // Only the text before the space-dash-space separator must fit. If find returns npos,
        // substr(0, npos) takes the whole text, so a message without the separator is measured in
        // full.
        EXPECT_LE(characters(text.substr(0, text.find(" \xe2\x80\x93 "))), 70) << text;
        // The path must still appear unshortened after the separator.
        EXPECT_NE(text.find(file), std::string::npos) << text;
    }
}

// The domain comparison is expected to be exact and case-sensitive: the lower-case URL domain name
// and the empty domain get no URL wording, even for codes the URL domain words.
TEST(ErrorTest, OtherDomainsKeepTheirDescriptionWhateverTheCode) {
    for (const std::int64_t code : {-1009, -999, -1205, 2})
        for (const std::string domain : {SystemError::posixDomain, "NSCocoaErrorDomain", "nsurlerrordomain", ""})
            EXPECT_EQ(userMessage(SystemError{domain, code, "Datei oder Verzeichnis nicht gefunden"}),
                      "Datei oder Verzeichnis nicht gefunden")
                << domain << " " << code;
}

TEST(ErrorTest, TransportErrorsCarryAGermanDescription) {
    // The codes userMessage does not word itself reach the user through these.
    for (const std::int64_t code :
         {urlError::unsupportedURL, urlError::badServerResponse, urlError::serverCertificateUntrusted,
          urlError::cannotWriteToFile, std::int64_t{-4711}}) {
        // url(code) fills the URL domain, the code and a non-empty German description, even for a
        // code outside the named constants such as -4711.
        const SystemError error = SystemError::url(code);
        EXPECT_EQ(error.domain, "NSURLErrorDomain");
        EXPECT_EQ(error.code, code);
        EXPECT_FALSE(error.description.empty()) << code;
        EXPECT_EQ(userMessage(error), error.description) << code;
    }
}

// One text per code: what the log shows as the description is what the user reads.
TEST(ErrorTest, AUrlErrorsDescriptionIsTheTextTheUserSees) {
    // Includes codes userMessage words itself, so its wording and the description url() gives must
    // be the same text for each.
    for (const std::int64_t code :
         {urlError::cancelled, urlError::unknown, urlError::timedOut, urlError::unsupportedURL,
          urlError::cannotFindHost, urlError::cannotConnectToHost, urlError::networkConnectionLost,
          urlError::dnsLookupFailed, urlError::notConnectedToInternet, urlError::badServerResponse,
          urlError::dataLengthExceedsMaximum, urlError::secureConnectionFailed, urlError::serverCertificateUntrusted,
          urlError::clientCertificateRejected, urlError::clientCertificateRequired, urlError::cannotCreateFile,
          urlError::cannotWriteToFile}) {
        const SystemError error = SystemError::url(code);
        EXPECT_EQ(error.description, userMessage(error)) << code;
    }
}

TEST(ErrorTest, PosixErrorsKeepErrnoAndTheSystemText) {
    // posix keeps the errno as the code and the text strerror gives for it.
    const SystemError error = SystemError::posix(ENOENT);
    EXPECT_EQ(error.domain, SystemError::posixDomain);
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(error.description, std::string(strerror(ENOENT)));
    // A std::error_code in the generic category converts to the POSIX error of the same errno;
    // permission_denied corresponds to EACCES.
    EXPECT_EQ(SystemError::fromErrorCode(std::make_error_code(std::errc::permission_denied)),
              SystemError::posix(EACCES));
}

TEST(ErrorTest, DebugDescriptionsNameCaseAndPayload) {
    EXPECT_EQ(debugDescription(AppError::http(503)), "http(503)");
    // invalidReply is the http case with status 0, so its debug form is http(0).
    EXPECT_EQ(debugDescription(AppError::invalidReply()), "http(0)"); // as stored before it had a name
    EXPECT_EQ(debugDescription(AppError::folder("/tmp/x")), "folder(/tmp/x)");
    EXPECT_EQ(debugDescription(AppError::hashMismatch()), "hashMismatch");
    // A code of the URL domain says what it means, for readers of the log without the table;
    // other domains carry the system's own words already.
    EXPECT_EQ(debugDescription(SystemError{SystemError::urlDomain, -1009, "Keine Internetverbindung."}),
              "Error Domain=NSURLErrorDomain Code=-1009 \"Keine Internetverbindung.\" (no network connection)");
    // A known URL code adds an English gloss in parentheses after the quoted description.
    EXPECT_EQ(debugDescription(SystemError::url(urlError::cannotConnectToHost)),
              "Error Domain=NSURLErrorDomain Code=-1004 \"Der Server ist nicht erreichbar.\" (cannot connect: nothing "
              "answers on the server's port)");
    // An unknown URL code gets no gloss, only domain, code and quoted description.
    EXPECT_EQ(debugDescription(SystemError{SystemError::urlDomain, -4242, "x"}),
              "Error Domain=NSURLErrorDomain Code=-4242 \"x\"");
    // The same number in the POSIX domain gets no gloss, so the gloss lookup depends on the domain
    // as well as the code.
    EXPECT_EQ(debugDescription(SystemError{SystemError::posixDomain, -1004, "y"}),
              "Error Domain=NSPOSIXErrorDomain Code=-1004 \"y\"");
}

} // namespace
} // namespace vendaro
