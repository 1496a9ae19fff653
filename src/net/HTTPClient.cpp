/*
 * Moves the base URL, both sessions and the identity lookup into their members; the constructor
 * checks none of them.
 */
#include "net/HTTPClient.h"

namespace vendaro {

HTTPClient::HTTPClient(Url baseURL, std::unique_ptr<HttpSession> session, std::unique_ptr<HttpSession> longSession,
                       IdentityLookup identityLookup)
    : baseURL_(std::move(baseURL)), session_(std::move(session)), longSession_(std::move(longSession)),
      identityLookup_(std::move(identityLookup)) {}

} // namespace vendaro
