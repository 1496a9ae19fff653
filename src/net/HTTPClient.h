#pragma once

#include "errors/Result.h"
#include "net/ClientIdentity.h"
#include "net/HttpSession.h"
#include "net/Url.h"

#include <functional>
#include <memory>
#include <optional>

namespace vendaro {

// The single way to the server: the base URL, the two sessions and the client identity.
// session(): every GET, 60 s without a byte fails. longSession(): the report generation,
// which may stay silent for 300 s. Safe to use from any queue.
class HTTPClient {
public:
    // The identity to present, or why there is none (AppError::noIdentity or the reason a file
    // of the store is not used).
    using IdentityLookup = std::function<Result<ClientIdentity>()>;

    HTTPClient(Url baseURL, std::unique_ptr<HttpSession> session, std::unique_ptr<HttpSession> longSession,
               IdentityLookup identityLookup);

    const Url& baseURL() const { return baseURL_; }
    HttpSession& session() { return *session_; }
    HttpSession& longSession() { return *longSession_; }

    // Looks the identity up anew on every call: a file added or removed counts at once.
    Result<ClientIdentity> clientIdentity() const { return identityLookup_(); }

private:
    Url baseURL_;
    std::unique_ptr<HttpSession> session_;
    std::unique_ptr<HttpSession> longSession_;
    IdentityLookup identityLookup_;
};

} // namespace vendaro
