#include "net/AppError.h"

namespace vendaro {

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
    }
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
    }
    return "unknown";
}

} // namespace vendaro
