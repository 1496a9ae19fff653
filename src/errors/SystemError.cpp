/*
 * Builds SystemErrors for the URL and POSIX domains and from std::error_code, and renders them for
 * the log. One table gives each known URL code its German text and whether userMessage must show
 * that text whatever the description; url() and fixedMessage() both look codes up in it by a
 * linear scan. A separate switch gives English words for the same codes, used only by
 * debugDescription.
 */
#include "errors/SystemError.h"

#include <cstring>

namespace vendaro {

namespace {

// The one German text of each URL error code. userMessage shows the fixed ones whatever
// description an error carries; the others are the description SystemError::url gives, which
// userMessage passes on.
struct UrlErrorText {
    std::int64_t code;
    // True when userMessage replaces any carried description with text; false entries only seed
    // the description that url() builds.
    bool fixed;
    const char* text;
};

constexpr const char* kUnreachable = "Der Server ist nicht erreichbar.";
constexpr const char* kOffline = "Keine Internetverbindung.";
constexpr const char* kCertificateRejected = "Der Server lehnt das Client-Zertifikat ab. Zertifikatsordner prüfen.";

// At most one entry per code, since findUrlErrorText returns the first match; several codes share
// a text through the constants above, e.g. cannotFindHost and dnsLookupFailed both read
// kUnreachable.
constexpr UrlErrorText kUrlErrorTexts[] = {
    {urlError::cancelled, true, "Vorgang abgebrochen."},
    {urlError::timedOut, true, "Zeitüberschreitung bei der Verbindung zum Server."},
    {urlError::cannotFindHost, true, kUnreachable},
    {urlError::cannotConnectToHost, true, kUnreachable},
    {urlError::dnsLookupFailed, true, kUnreachable},
    {urlError::networkConnectionLost, true, kOffline},
    {urlError::notConnectedToInternet, true, kOffline},
    {urlError::secureConnectionFailed, true, "Sichere Verbindung fehlgeschlagen. Zertifikatsordner prüfen."},
    {urlError::clientCertificateRejected, true, kCertificateRejected},
    {urlError::clientCertificateRequired, true, kCertificateRejected},
    {urlError::unsupportedURL, false,
     "Die Adresse des Servers wird nicht unterstützt. Bitte die Administration informieren."},
    {urlError::badServerResponse, false,
     "Der Server hat eine fehlerhafte Antwort gesendet. Bitte die Administration informieren."},
    {urlError::dataLengthExceedsMaximum, false,
     "Die Antwort des Servers ist zu groß. Bitte die Administration informieren."},
    {urlError::serverCertificateUntrusted, false,
     "Das Zertifikat des Servers ist ungültig oder nicht vertrauenswürdig. "
     "Die Verbindung wurde nicht hergestellt. Bitte die Administration informieren."},
    {urlError::cannotCreateFile, false,
     "Die Datei für den Download konnte nicht angelegt werden. Bitte den Ordner prüfen oder einen anderen wählen."},
    {urlError::cannotWriteToFile, false,
     "Die heruntergeladene Datei konnte nicht geschrieben werden. Bitte prüfen, ob der Datenträger voll ist."},
};

// The description url() gives a code missing from the table, e.g. urlError::unknown.
constexpr const char* kUnknownUrlError =
    "Bei der Verbindung zum Server ist ein unbekannter Fehler aufgetreten. Bitte später erneut versuchen.";

// Linear scan over the sixteen entries; null when the code is absent.
const UrlErrorText* findUrlErrorText(std::int64_t code) {
    for (const UrlErrorText& entry : kUrlErrorTexts)
        if (entry.code == code)
            return &entry;
    return nullptr;
}

} // namespace

const char* urlError::fixedMessage(std::int64_t code) {
    const UrlErrorText* entry = findUrlErrorText(code);
    // Null both for codes absent from the table and for entries not marked fixed, so userMessage
    // then falls back to the error's description.
    return entry && entry->fixed ? entry->text : nullptr;
}

SystemError SystemError::url(std::int64_t code) {
    const UrlErrorText* entry = findUrlErrorText(code);
    // E.g. url(timedOut) carries the timeout text and url(urlError::unknown) carries
    // kUnknownUrlError.
    return {urlDomain, code, entry ? entry->text : kUnknownUrlError};
}

SystemError SystemError::posix(int errnoValue) {
    char buffer[256];
    // GNU strerror_r; the text follows LC_MESSAGES, so it is German on a German desktop.
    const char* text = strerror_r(errnoValue, buffer, sizeof buffer);
    return {posixDomain, errnoValue, text};
}

SystemError SystemError::fromErrorCode(const std::error_code& error) {
    // These two categories carry errno values here, so they go through posix() and get the POSIX
    // domain and strerror text; any other category keeps its own name as domain and its own
    // message.
    if (error.category() == std::generic_category() || error.category() == std::system_category())
        return posix(error.value());
    return {error.category().name(), error.value(), error.message()};
}

namespace {

// What a code of the URL domain means, in words, for readers of the log who do not know the
// table by heart; null for the codes that are not ours.
const char* urlCodeWords(std::int64_t code) {
    switch (code) {
    case urlError::cancelled:
        return "cancelled";
    case urlError::timedOut:
        return "timed out: no data moved within the idle time";
    case urlError::unsupportedURL:
        return "unsupported URL";
    case urlError::cannotFindHost:
        return "host name not found";
    case urlError::cannotConnectToHost:
        return "cannot connect: nothing answers on the server's port";
    case urlError::networkConnectionLost:
        return "connection lost";
    case urlError::dnsLookupFailed:
        return "name lookup failed";
    case urlError::notConnectedToInternet:
        return "no network connection";
    case urlError::badServerResponse:
        return "bad server response";
    case urlError::dataLengthExceedsMaximum:
        return "more data than announced";
    case urlError::secureConnectionFailed:
        return "TLS handshake failed";
    case urlError::serverCertificateUntrusted:
        return "server certificate not trusted or for another host";
    case urlError::clientCertificateRejected:
        return "client certificate rejected by the server";
    case urlError::clientCertificateRequired:
        return "server demands a client certificate, none was sent";
    case urlError::cannotCreateFile:
        return "cannot create file";
    case urlError::cannotWriteToFile:
        return "cannot write to file";
    // Codes outside the table, such as urlError::unknown, get no words, and debugDescription then
    // adds no suffix.
    default:
        return nullptr;
    }
}

} // namespace

std::string SystemError::debugDescription() const {
    // E.g. for url(timedOut): Error Domain=<urlDomain> Code=-1001 "Zeitüberschreitung bei der
    // Verbindung zum Server." (timed out: no data moved within the idle time).
    std::string text = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + description + "\"";
    if (domain == urlDomain)
        if (const char* words = urlCodeWords(code))
            text += " (" + std::string(words) + ")";
    return text;
}

} // namespace vendaro
