/*
 * Words an Error for the user, for the settings' stored kind and for the log: each function takes
 * the AppError branch when the variant holds one, otherwise the SystemError, and for URL-domain
 * codes it defers to urlError's fixed wording or its set of network failures.
 */
#include "errors/Error.h"

namespace vendaro {

std::string userMessage(const Error& error) {
    if (const auto* app = std::get_if<AppError>(&error))
        return app->errorDescription();
    const auto& system = std::get<SystemError>(error);
    // Only the URL domain has fixed texts; errors of any other domain show the description they
    // carry.
    if (system.domain == SystemError::urlDomain)
        if (const char* fixed = urlError::fixedMessage(system.code))
            return fixed;
    return system.description;
}

std::string recordFailureMessage(const Error& error) {
    // The reason in parentheses and the next step last, as the settings' read failure says it.
    std::string reason = userMessage(error);
    // One trailing period is dropped so the reason sits inside the parentheses, e.g. "Keine
    // Internetverbindung." becomes "(Keine Internetverbindung)".
    if (reason.ends_with('.'))
        reason.pop_back();
    return "Das Ergebnis konnte nicht in den Einstellungen gespeichert werden (" + reason +
           "). Bitte die Administration informieren.";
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
