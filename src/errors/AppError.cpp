#include "errors/AppError.h"

#include "base/ByteCount.h"
#include <algorithm>
#include <cstring>

namespace vendaro {

namespace {

// 10001 -> "10.001", as German text writes counts.
std::string groupedCount(std::int64_t count) {
    std::string digits = std::to_string(count);
    const std::size_t first = digits.front() == '-' ? 1 : 0;
    for (std::size_t at = digits.size(); at > first + 3; at -= 3)
        digits.insert(at - 3, 1, '.');
    return digits;
}

// A path as it can be pasted into a shell: as it is when that is safe, else in single quotes.
std::string shellQuoted(const std::string& path) {
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
               (c != 0 && std::strchr("/._-+,:@%=", c) != nullptr);
    });
    if (plain)
        return path;
    std::string quoted = "'";
    for (const char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

const char* identityFileText(AppError::IdentityFileProblem problem) {
    using Problem = AppError::IdentityFileProblem;
    switch (problem) {
    case Problem::notIdentityFile:
        return "Die Datei enthält kein Zertifikat (erwartet: PKCS#12 oder PEM mit Zertifikat und Schlüssel).";
    case Problem::noPrivateKey:
        return "Die Datei enthält keinen privaten Schlüssel zum Zertifikat.";
    case Problem::keyMismatch:
        return "Der private Schlüssel in der Datei gehört nicht zum Zertifikat.";
    case Problem::wrongPassword:
        return "Das Passwort ist falsch.";
    case Problem::passwordUnavailable:
        return "Die Datei ist mit einem Passwort geschützt, das hier nicht abgefragt werden kann.";
    case Problem::unreadable:
        return "Die PKCS#12-Datei kann nicht gelesen werden.";
    }
    return "Die Datei kann nicht verwendet werden.";
}

const char* identityFileName(AppError::IdentityFileProblem problem) {
    using Problem = AppError::IdentityFileProblem;
    switch (problem) {
    case Problem::notIdentityFile:
        return "notIdentityFile";
    case Problem::noPrivateKey:
        return "noPrivateKey";
    case Problem::keyMismatch:
        return "keyMismatch";
    case Problem::wrongPassword:
        return "wrongPassword";
    case Problem::passwordUnavailable:
        return "passwordUnavailable";
    case Problem::unreadable:
        return "unreadable";
    }
    return "unknown";
}

const char* kImportCommand = "vendaro-backup-sync --import-identity ";

} // namespace

std::string AppError::errorDescription() const {
    switch (kind_) {
    case Kind::http:
        if (status_ == 0)
            return "Ungültige Antwort vom Server.";
        return "Der Server antwortete mit HTTP " + std::to_string(status_) + ".";
    case Kind::folder:
        return "Der Ordner " + path_ + " kann nicht verwendet werden.";
    case Kind::noIdentity:
        return "Client-Zertifikat fehlt: vendaro-backup-sync --import-identity DATEI";
    case Kind::rateLimited:
        return "Bitte einige Sekunden warten und erneut versuchen.";
    case Kind::invalidManifest:
        return "Die Backup-Beschreibung vom Server ist ungültig.";
    case Kind::invalidReportManifest:
        return "Die Berichtsbeschreibung vom Server ist ungültig.";
    case Kind::reportBusy:
        return "Auf dem Server wird gerade bereits ein Bericht erstellt. Bitte in einer Minute erneut versuchen.";
    case Kind::reportFailed:
        return "Der Bericht konnte auf dem Server nicht erstellt werden.";
    case Kind::sizeMismatch:
        return "Die Dateigröße stimmt nicht \u2013 Download verworfen.";
    case Kind::hashMismatch:
        return "Die Prüfsumme stimmt nicht \u2013 Download verworfen.";
    case Kind::insufficientSpace:
        return "Nicht genug freier Speicherplatz im Ordner " + path_ + ": benötigt " + formatByteCount(required_) +
               " (mit Reserve), frei " + formatByteCount(available_) + ".";
    case Kind::tooManyReportFiles:
        return "Der Bericht vom Server umfasst " + groupedCount(count_) + " Dateien, höchstens " +
               groupedCount(required_) + " sind erlaubt \u2013 Download abgelehnt.";
    // The reason first: the menu's error line shows its first 70 characters, the
    // notification and the command the whole text with the command that mends it.
    case Kind::identityTooOpen:
        return "Client-Zertifikat für andere zugänglich, nicht verwendet \u2013 chmod 600 " + shellQuoted(path_);
    case Kind::identityForeign:
        return "Client-Zertifikat gehört anderem Benutzer, nicht verwendet \u2013 " + std::string(kImportCommand) +
               shellQuoted(path_);
    case Kind::identityProtected:
        return "Client-Zertifikat hat ein Passwort, nicht verwendet \u2013 " + std::string(kImportCommand) +
               shellQuoted(path_);
    case Kind::identityOutdated:
        return "Client-Zertifikat abgelaufen am " + detail_ + " \u2013 " + std::string(kImportCommand) + "DATEI";
    case Kind::identityNotYetValid:
        return "Client-Zertifikat erst ab " + detail_ + " gültig \u2013 Datum und Uhrzeit des Rechners prüfen";
    case Kind::identityFile:
        return identityFileText(problem_);
    case Kind::identityExpired:
        return "Das Zertifikat ist am " + detail_ + " abgelaufen.";
    case Kind::identityStore:
        return "Der Zertifikatsordner " + path_ + " kann nicht verwendet werden: " + detail_;
    case Kind::settingsUnreadable:
        return "Die Einstellungen konnten nicht gelesen werden (" + detail_ +
               "). Es wurde nichts verändert. Bitte die Administration informieren.";
    case Kind::folderNameNotStorable:
        return "Der Name des Ordners " + path_ +
               " enthält Zeichen, die nicht gespeichert werden können. Bitte einen anderen Ordner wählen.";
    }
    return "Unbekannter Fehler.";
}

const char* AppError::kindName(Kind kind) {
    switch (kind) {
    case Kind::http:
        return "http";
    case Kind::folder:
        return "folder";
    case Kind::noIdentity:
        return "noIdentity";
    case Kind::rateLimited:
        return "rateLimited";
    case Kind::invalidManifest:
        return "invalidManifest";
    case Kind::invalidReportManifest:
        return "invalidReportManifest";
    case Kind::reportBusy:
        return "reportBusy";
    case Kind::reportFailed:
        return "reportFailed";
    case Kind::sizeMismatch:
        return "sizeMismatch";
    case Kind::hashMismatch:
        return "hashMismatch";
    case Kind::insufficientSpace:
        return "insufficientSpace";
    case Kind::tooManyReportFiles:
        return "tooManyReportFiles";
    case Kind::identityTooOpen:
        return "identityTooOpen";
    case Kind::identityForeign:
        return "identityForeign";
    case Kind::identityProtected:
        return "identityProtected";
    case Kind::identityFile:
        return "identityFile";
    case Kind::identityExpired:
        return "identityExpired";
    case Kind::identityStore:
        return "identityStore";
    case Kind::settingsUnreadable:
        return "settingsUnreadable";
    case Kind::folderNameNotStorable:
        return "folderNameNotStorable";
    case Kind::identityOutdated:
        return "identityOutdated";
    case Kind::identityNotYetValid:
        return "identityNotYetValid";
    }
    return "unknown";
}

std::string AppError::debugDescription() const {
    switch (kind_) {
    case Kind::http:
        return "http(" + std::to_string(status_) + ")";
    case Kind::folder:
        return "folder(" + path_ + ")";
    case Kind::noIdentity:
        return "noIdentity";
    case Kind::rateLimited:
        return "rateLimited";
    case Kind::invalidManifest:
        return "invalidManifest";
    case Kind::invalidReportManifest:
        return "invalidReportManifest";
    case Kind::reportBusy:
        return "reportBusy";
    case Kind::reportFailed:
        return "reportFailed";
    case Kind::sizeMismatch:
        return "sizeMismatch";
    case Kind::hashMismatch:
        return "hashMismatch";
    case Kind::insufficientSpace:
        return "insufficientSpace(" + path_ + ", required " + std::to_string(required_) + ", available " +
               std::to_string(available_) + ")";
    case Kind::tooManyReportFiles:
        return "tooManyReportFiles(" + std::to_string(count_) + ", limit " + std::to_string(required_) + ")";
    case Kind::identityTooOpen:
        return "identityTooOpen(" + path_ + ")";
    case Kind::identityForeign:
        return "identityForeign(" + path_ + ")";
    case Kind::identityProtected:
        return "identityProtected(" + path_ + ")";
    case Kind::identityOutdated:
        return "identityOutdated(" + detail_ + ")";
    case Kind::identityNotYetValid:
        return "identityNotYetValid(" + detail_ + ")";
    case Kind::identityFile:
        return std::string("identityFile(") + identityFileName(problem_) + ")";
    case Kind::identityExpired:
        return "identityExpired(" + detail_ + ")";
    case Kind::identityStore:
        return "identityStore(" + path_ + ", " + detail_ + ")";
    case Kind::settingsUnreadable:
        return "settingsUnreadable(" + detail_ + ")";
    case Kind::folderNameNotStorable:
        return "folderNameNotStorable(" + path_ + ")";
    }
    return "unknown";
}

} // namespace vendaro
