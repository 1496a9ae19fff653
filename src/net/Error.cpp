/*
 * Builds the text shown for an Error, which holds either an AppError or a SystemError. The result
 * is the AppError's own message, a fixed German line for common URL failures, or otherwise the
 * system's description.
 */
#include "net/Error.h"

namespace vendaro {

namespace {

std::string urlMessage(const SystemError& error) {
    switch (error.code) {
    case urlError::cancelled:
        return "Vorgang abgebrochen.";
    case urlError::timedOut:
        return "Zeitüberschreitung bei der Verbindung zum Server.";
    case urlError::cannotFindHost:
    case urlError::cannotConnectToHost:
    case urlError::dnsLookupFailed:
        return "Der Server ist nicht erreichbar.";
    case urlError::networkConnectionLost:
    case urlError::notConnectedToInternet:
        return "Keine Internetverbindung.";
    case urlError::secureConnectionFailed:
        return "Sichere Verbindung fehlgeschlagen. Zertifikatsordner prüfen.";
    case urlError::clientCertificateRejected:
    case urlError::clientCertificateRequired:
        return "Der Server lehnt das Client-Zertifikat ab. Zertifikatsordner prüfen.";
    // Any other URL code keeps the system's own description.
    default:
        return error.description;
    }
}

} // namespace

std::string userMessage(const Error& error) {
    if (const auto* app = std::get_if<AppError>(&error))
        return app->errorDescription();
    const auto& system = std::get<SystemError>(error);
    // The code is read as a urlError only inside the URL domain.
    if (system.domain != SystemError::urlDomain)
        return system.description;
    return urlMessage(system);
}

std::string debugDescription(const Error& error) {
    if (const auto* app = std::get_if<AppError>(&error))
        return app->debugDescription();
    // The log text keeps the system's own debug form and does not map URL codes as userMessage
    // does.
    return std::get<SystemError>(error).debugDescription();
}

} // namespace vendaro
