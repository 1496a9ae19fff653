#include "errors/Error.h"

namespace vendaro {

std::string userMessage(const Error& error) {
    if (const auto* app = std::get_if<AppError>(&error))
        return app->errorDescription();
    const auto& system = std::get<SystemError>(error);
    if (system.domain == SystemError::urlDomain)
        if (const char* fixed = urlError::fixedMessage(system.code))
            return fixed;
    return system.description;
}

std::string recordFailureMessage(const Error& error) {
    return "Das Ergebnis konnte nicht in den Einstellungen gespeichert werden: " + userMessage(error);
}

std::string errorKind(const Error& error) {
    if (const auto* app = std::get_if<AppError>(&error))
        return AppError::kindName(app->kind());
    const auto& system = std::get<SystemError>(error);
    if (system.domain == SystemError::urlDomain && urlError::isNetworkFailure(system.code))
        return kNetworkErrorKind;
    return kSystemErrorKind;
}

std::string debugDescription(const Error& error) {
    if (const auto* app = std::get_if<AppError>(&error))
        return app->debugDescription();
    return std::get<SystemError>(error).debugDescription();
}

} // namespace vendaro
