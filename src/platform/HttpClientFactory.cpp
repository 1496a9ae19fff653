#include "platform/HttpClientFactory.h"

#include "base/BuildInfo.h"
#include "platform/CurlSession.h"

namespace vendaro {

std::unique_ptr<HTTPClient> makeHttpClient(HttpClientOptions options) {
    HTTPClient::IdentityLookup lookup = options.identityLookup;
    if (!lookup) {
        lookup = [folder = options.identityFolder] { return clientIdentity(folder, std::chrono::system_clock::now()); };
    }
    auto makeSession = [&](const char* label, std::chrono::milliseconds requestTimeout) {
        CurlSessionOptions sessionOptions;
        sessionOptions.label = label;
        sessionOptions.requestTimeout = requestTimeout;
        sessionOptions.resourceTimeout = options.resourceTimeout;
        sessionOptions.extraTrustAnchor = options.extraTrustAnchor;
        sessionOptions.identityLookup = lookup;
        return std::make_unique<CurlSession>(std::move(sessionOptions));
    };
    auto session = makeSession("session", options.requestTimeout);
    auto longSession = makeSession("longSession", options.longRequestTimeout);
    return std::make_unique<HTTPClient>(std::move(options.baseURL), std::move(session), std::move(longSession),
                                        std::move(lookup));
}

HTTPClient& HTTPClient::shared() {
    // Created on first use, from any thread, and never destroyed: sessions outlive every run.
    static HTTPClient* const client = [] {
        HttpClientOptions options;
        options.baseURL = Url(buildInfo::serverURL);
        return makeHttpClient(std::move(options)).release();
    }();
    return *client;
}

} // namespace vendaro
