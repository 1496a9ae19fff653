/*
 * Turns each AppError into two texts: errorDescription gives the German message for the user,
 * debugDescription the case name with its payload for the log. Both switch over every kind and
 * read the same fields, whose meaning depends on the kind; groupedCount formats counts for the
 * user text only.
 */
#include "net/AppError.h"

#include "base/ByteCount.h"

namespace vendaro {

namespace {

// 10001 -> "10.001", as German text writes counts.
std::string groupedCount(std::int64_t count) {
    // Inserts a dot before every third digit from the right, working from the end so the positions
    // still to visit do not move. For -1234567: size 8, first 1; a dot at 5 gives "-1234.567",
    // then at 2 gives "-1.234.567"; the loop stops at 2, which is not above 4.
    std::string digits = std::to_string(count);
    const std::size_t first = digits.front() == '-' ? 1 : 0;
    for (std::size_t at = digits.size(); at > first + 3; at -= 3)
        digits.insert(at - 3, 1, '.');
    return digits;
}

} // namespace

std::string AppError::errorDescription() const {
    switch (kind_) {
    case Kind::http:
        // Status 0 means the reply had no HTTP status, so no number is shown.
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
        // Byte counts are formatted for reading here, while debugDescription logs the same two
        // values as plain integers.
        return "Nicht genug freier Speicherplatz im Ordner " + path_ + ": benötigt " + formatByteCount(required_) +
               " (mit Reserve), frei " + formatByteCount(available_) + ".";
    case Kind::tooManyReportFiles:
        // For this kind, required_ holds the allowed number of files and count_ the number the
        // report has.
        return "Der Bericht vom Server umfasst " + groupedCount(count_) + " Dateien, höchstens " +
               groupedCount(required_) + " sind erlaubt \u2013 Download abgelehnt.";
    }
    // Reached only when kind_ holds a value that no case names, so the message is still not empty.
    return "Unbekannter Fehler.";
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
    }
    return "unknown";
}

} // namespace vendaro
