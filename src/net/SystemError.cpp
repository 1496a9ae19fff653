/*
 * Builds SystemError values from three sources: URL-domain codes get a fixed German text from a
 * switch, errno values get the system's own text, and other error categories keep their own name
 * and message. debugDescription renders any of them as one line.
 */
#include "net/SystemError.h"

#include <cstring>

namespace vendaro {

namespace {

// German descriptions of the URL domain's codes. userMessage words the most common codes
// itself; the rest reach the user through these texts.
const char* urlDescription(std::int64_t code) {
    // Any code not listed here falls to the generic text in default, so every code yields a
    // description that is not null.
    switch (code) {
    case urlError::cancelled:
        return "Vorgang abgebrochen.";
    case urlError::timedOut:
        return "Zeitüberschreitung bei der Verbindung zum Server.";
    case urlError::unsupportedURL:
        return "Die Adresse des Servers wird nicht unterstützt.";
    case urlError::cannotFindHost:
    case urlError::dnsLookupFailed:
        return "Der Name des Servers konnte nicht aufgelöst werden.";
    case urlError::cannotConnectToHost:
        return "Es konnte keine Verbindung zum Server hergestellt werden.";
    case urlError::networkConnectionLost:
        return "Die Netzwerkverbindung wurde unterbrochen.";
    case urlError::notConnectedToInternet:
        return "Keine Internetverbindung.";
    case urlError::badServerResponse:
        return "Der Server hat eine fehlerhafte Antwort gesendet.";
    case urlError::dataLengthExceedsMaximum:
        return "Die Antwort des Servers ist zu groß.";
    case urlError::secureConnectionFailed:
        return "Eine sichere Verbindung zum Server ist nicht möglich.";
    case urlError::serverCertificateUntrusted:
        return "Das Zertifikat des Servers ist ungültig oder nicht vertrauenswürdig. "
               "Die Verbindung wurde nicht hergestellt.";
    case urlError::clientCertificateRejected:
        return "Der Server hat das Client-Zertifikat abgelehnt.";
    case urlError::clientCertificateRequired:
        return "Der Server verlangt ein Client-Zertifikat.";
    case urlError::cannotCreateFile:
        return "Die Datei für den Download konnte nicht angelegt werden.";
    case urlError::cannotWriteToFile:
        return "Die heruntergeladene Datei konnte nicht geschrieben werden.";
    default:
        return "Bei der Verbindung zum Server ist ein unbekannter Fehler aufgetreten.";
    }
}

} // namespace

SystemError SystemError::url(std::int64_t code) {
    return {urlDomain, code, urlDescription(code)};
}

SystemError SystemError::posix(int errnoValue) {
    char buffer[256];
    // GNU strerror_r; the text follows LC_MESSAGES, so it is German on a German desktop.
    const char* text = strerror_r(errnoValue, buffer, sizeof buffer);
    return {posixDomain, errnoValue, text};
}

SystemError SystemError::fromErrorCode(const std::error_code& error) {
    // On POSIX both categories carry errno values, so both go through posix() for the posix domain
    // and the localised text; any other category keeps its own name as the domain.
    if (error.category() == std::generic_category() || error.category() == std::system_category())
        return posix(error.value());
    return {error.category().name(), error.value(), error.message()};
}

std::string SystemError::debugDescription() const {
    // Gives one line of the form Error Domain=<domain> Code=<code> "<description>", with code as
    // signed decimal.
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + description + "\"";
}

} // namespace vendaro
