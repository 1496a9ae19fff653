/*
 * Maps each AppError kind to a stable name, a German user message and an optional log payload,
 * through a static table searched by kind. errorDescription, kindName and debugDescription all go
 * through kindEntry and fall back to fixed text for a kind without a row. Identity file problems
 * have a table of their own. Two helpers group counts with dots and quote paths for pasting into a
 * shell.
 */
#include "errors/AppError.h"

#include "base/ByteCount.h"
#include <algorithm>
#include <cstring>

namespace vendaro {

namespace {

// 10001 -> "10.001", as German text writes counts.
std::string groupedCount(std::int64_t count) {
    // 1234567: inserting at 4 gives "1234.567", then at 1 gives "1.234.567". Working from the
    // right keeps the earlier positions valid. For -1234, first is 1, so one dot goes in and the
    // result is "-1.234".
    std::string digits = std::to_string(count);
    const std::size_t first = digits.front() == '-' ? 1 : 0;
    for (std::size_t at = digits.size(); at > first + 3; at -= 3)
        digits.insert(at - 3, 1, '.');
    return digits;
}

// A path as it can be pasted into a shell: as it is when that is safe, else in single quotes.
std::string shellQuoted(const std::string& path) {
    // Plain means every byte is an ASCII letter, a digit, one of the listed marks, or 0x80 and
    // above, so UTF-8 names pass unquoted. The c != 0 test is needed because strchr also finds the
    // terminating NUL. An empty path is never plain and becomes ''.
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
               (c != 0 && std::strchr("/._-+,:@%=", c) != nullptr);
    });
    if (plain)
        return path;
    std::string quoted = "'";
    // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (const char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// One row per problem: the name the log shows and the German text with what to do about it.
struct ProblemEntry {
    AppError::IdentityFileProblem problem;
    const char* name;
    const char* text;
};

// A linear search over a static table. A problem without a row gets a generic entry named
// "unknown", so callers always get text.
const ProblemEntry& problemEntry(AppError::IdentityFileProblem problem) {
    using Problem = AppError::IdentityFileProblem;
    static const ProblemEntry entries[] = {
        {Problem::notIdentityFile, "notIdentityFile",
         "Die Datei enthält kein Zertifikat. Bitte die Datei mit Zertifikat und Schlüssel (PKCS#12 oder PEM) "
         "verwenden."},
        {Problem::noPrivateKey, "noPrivateKey",
         "Die Datei enthält keinen privaten Schlüssel zum Zertifikat. Bitte die Datei mit Zertifikat und Schlüssel "
         "(PKCS#12 oder PEM) verwenden."},
        {Problem::keyMismatch, "keyMismatch",
         "Der private Schlüssel in der Datei gehört nicht zum Zertifikat. Bitte die Administration informieren."},
        {Problem::wrongPassword, "wrongPassword",
         "Das Passwort ist falsch. Bitte erneut versuchen oder das Passwort bei der Administration erfragen."},
        {Problem::passwordUnavailable, "passwordUnavailable",
         "Die Datei ist mit einem Passwort geschützt, das hier nicht abgefragt werden kann. Bitte in einem Terminal "
         "importieren, dort wird das Passwort abgefragt."},
        {Problem::unreadable, "unreadable",
         "Die PKCS#12-Datei kann nicht gelesen werden. Bitte die Administration informieren."},
    };
    for (const ProblemEntry& entry : entries)
        if (entry.problem == problem)
            return entry;
    static const ProblemEntry unknown{problem, "unknown", "Die Datei kann nicht verwendet werden."};
    return unknown;
}

// The trailing space lets a quoted path or the placeholder DATEI follow directly.
const char* kImportCommand = "vendaro-backup-sync --import-identity ";
// The leading space lets it follow the end of another sentence.
const char* kTellAdministration = " Bitte die Administration informieren.";

using Kind = AppError::Kind;

// One row per case: the name stored beside the message (errorKind, so it never changes for a
// case), the German message, and what the log adds to the name in parentheses (none: the
// name alone).
struct KindEntry {
    Kind kind;
    const char* name;
    std::string (*text)(const AppError&);
    // Null where the log shows the bare name.
    std::string (*payload)(const AppError&);
};

// The table is built once, on the first call. A kind without a row yields nullptr, which each
// public function turns into fixed text.
const KindEntry* kindEntry(Kind kind) {
    using E = const AppError&;
    static const KindEntry entries[] = {
        {Kind::http, "http",
         [](E e) {
             // Status 0 is what invalidReply() stores, so it reads as an invalid reply instead of
             // "HTTP 0".
             if (e.status() == 0)
                 return std::string("Ungültige Antwort vom Server.");
             return "Der Server antwortete mit HTTP " + std::to_string(e.status()) + ".";
         },
         [](E e) { return std::to_string(e.status()); }},
        {Kind::folder, "folder", [](E e) { return "Der Ordner " + e.path() + " kann nicht verwendet werden."; },
         [](E e) { return e.path(); }},
        {Kind::noIdentity, "noIdentity",
         [](E) { return std::string("Client-Zertifikat fehlt: ") + kImportCommand + "DATEI"; }, nullptr},
        {Kind::rateLimited, "rateLimited",
         [](E) { return std::string("Bitte einige Sekunden warten und erneut versuchen."); }, nullptr},
        {Kind::invalidManifest, "invalidManifest",
         [](E) { return std::string("Die Backup-Beschreibung vom Server ist ungültig."); }, nullptr},
        {Kind::invalidReportManifest, "invalidReportManifest",
         [](E) { return std::string("Die Berichtsbeschreibung vom Server ist ungültig."); }, nullptr},
        {Kind::reportBusy, "reportBusy",
         [](E) {
             return std::string("Auf dem Server wird gerade bereits ein Bericht erstellt. Bitte in einer Minute "
                                "erneut versuchen.");
         },
         nullptr},
        {Kind::reportFailed, "reportFailed",
         [](E) { return std::string("Der Bericht konnte auf dem Server nicht erstellt werden."); }, nullptr},
        {Kind::sizeMismatch, "sizeMismatch",
         [](E) { return std::string("Die Dateigröße stimmt nicht \u2013 Download verworfen."); }, nullptr},
        {Kind::hashMismatch, "hashMismatch",
         [](E) { return std::string("Die Prüfsumme stimmt nicht \u2013 Download verworfen."); }, nullptr},
        {Kind::insufficientSpace, "insufficientSpace",
         [](E e) {
             // The message shows formatted sizes; the payload below logs the raw byte counts.
             return "Nicht genug freier Speicherplatz im Ordner " + e.path() + ": benötigt " +
                    formatByteCount(e.requiredBytes()) + " (mit Reserve), frei " + formatByteCount(e.availableBytes()) +
                    ". Bitte Platz schaffen oder einen anderen Ordner wählen.";
         },
         [](E e) {
             return e.path() + ", required " + std::to_string(e.requiredBytes()) + ", available " +
                    std::to_string(e.availableBytes());
         }},
        {Kind::tooManyReportFiles, "tooManyReportFiles",
         [](E e) {
             // fileLimit() reads required_, which tooManyReportFiles() fills with the limit; 10001
             // files against a limit of 10000 reads "10.001" and "10.000".
             return "Der Bericht vom Server umfasst " + groupedCount(e.fileCount()) + " Dateien, höchstens " +
                    groupedCount(e.fileLimit()) + " sind erlaubt \u2013 Download abgelehnt." + kTellAdministration;
         },
         [](E e) { return std::to_string(e.fileCount()) + ", limit " + std::to_string(e.fileLimit()); }},
        // The reason first: the menu's error line shows its first 70 characters, the
        // notification and the command the whole text with the command that mends it.
        {Kind::identityTooOpen, "identityTooOpen",
         [](E e) {
             // chmod 600 leaves the file readable and writable by its owner only. Quoting the path
             // keeps the command after the dash ready to paste.
             return "Client-Zertifikat für andere zugänglich, nicht verwendet \u2013 chmod 600 " +
                    shellQuoted(e.path());
         },
         [](E e) { return e.path(); }},
        {Kind::identityForeign, "identityForeign",
         [](E e) {
             return "Client-Zertifikat gehört anderem Benutzer, nicht verwendet \u2013 " + std::string(kImportCommand) +
                    shellQuoted(e.path());
         },
         [](E e) { return e.path(); }},
        {Kind::identityProtected, "identityProtected",
         [](E e) {
             return "Client-Zertifikat hat ein Passwort, nicht verwendet \u2013 " + std::string(kImportCommand) +
                    shellQuoted(e.path());
         },
         [](E e) { return e.path(); }},
        {Kind::identityOutdated, "identityOutdated",
         [](E e) {
             // detail() is the date as the user reads it, inserted unchanged. The command ends in
             // the placeholder DATEI because a new file is needed.
             return "Client-Zertifikat abgelaufen am " + e.detail() + " \u2013 " + std::string(kImportCommand) +
                    "DATEI";
         },
         [](E e) { return e.detail(); }},
        {Kind::identityNotYetValid, "identityNotYetValid",
         [](E e) {
             return "Client-Zertifikat erst ab " + e.detail() + " gültig \u2013 Datum und Uhrzeit des Rechners prüfen";
         },
         [](E e) { return e.detail(); }},
        {Kind::identityFile, "identityFile",
         [](E e) { return std::string(problemEntry(e.identityFileProblem()).text); },
         [](E e) { return std::string(problemEntry(e.identityFileProblem()).name); }},
        {Kind::identityExpired, "identityExpired",
         [](E e) {
             return "Das Zertifikat ist am " + e.detail() +
                    " abgelaufen. Bitte ein neues Zertifikat bei der Administration anfordern.";
         },
         [](E e) { return e.detail(); }},
        {Kind::identityStore, "identityStore",
         [](E e) {
             // Both the folder and the system's reason appear, in the message and in the payload.
             return "Der Zertifikatsordner " + e.path() + " kann nicht verwendet werden (" + e.detail() + ")." +
                    kTellAdministration;
         },
         [](E e) { return e.path() + ", " + e.detail(); }},
        {Kind::settingsUnreadable, "settingsUnreadable",
         [](E e) {
             return "Die Einstellungen konnten nicht gelesen werden (" + e.detail() + "). Es wurde nichts verändert." +
                    kTellAdministration;
         },
         [](E e) { return e.detail(); }},
        {Kind::folderNameNotStorable, "folderNameNotStorable",
         [](E e) {
             return "Der Name des Ordners " + e.path() +
                    " enthält Zeichen, die nicht gespeichert werden können. Bitte einen anderen Ordner wählen.";
         },
         [](E e) { return e.path(); }},
    };
    for (const KindEntry& entry : entries)
        if (entry.kind == kind)
            return &entry;
    return nullptr;
}

} // namespace

std::string AppError::errorDescription() const {
    const KindEntry* entry = kindEntry(kind_);
    // A kind without a row gets a generic message, so the result is never empty.
    return entry ? entry->text(*this) : "Unbekannter Fehler.";
}

const char* AppError::kindName(Kind kind) {
    const KindEntry* entry = kindEntry(kind);
    return entry ? entry->name : "unknown";
}

std::string AppError::debugDescription() const {
    const KindEntry* entry = kindEntry(kind_);
    if (!entry)
        return "unknown";
    // For example, insufficientSpace on /data needing 100 with 40 free logs
    // "insufficientSpace(/data, required 100, available 40)", while noIdentity logs just
    // "noIdentity".
    return entry->payload ? std::string(entry->name) + "(" + entry->payload(*this) + ")" : std::string(entry->name);
}

} // namespace vendaro
