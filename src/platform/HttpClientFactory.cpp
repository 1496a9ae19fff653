/*
 * Builds an HTTPClient over two CurlSessions that share the trust anchors, resource timeout,
 * minimum rate and identity lookup, and differ only in label, idle timeout and low-speed window;
 * also fills default options for a given server.
 */
#include "platform/HttpClientFactory.h"

#include "platform/CurlSession.h"

#include <algorithm>

namespace vendaro {

std::unique_ptr<HTTPClient> makeHttpClient(HttpClientOptions options) {
    HTTPClient::IdentityLookup lookup = options.identityLookup;
    // Without a given lookup, each call reads the identity folder at the current time.
    if (!lookup) {
        // Folder and log are captured by value so the lookup outlives options.
        lookup = [folder = options.identityFolder, log = options.log] {
            return clientIdentity(folder, std::chrono::system_clock::now(), log ? *log : identityStoreLog());
        };
    }
    auto makeSession = [&](const char* label, std::chrono::milliseconds requestTimeout,
                           std::chrono::seconds minimumRateWindow) {
        CurlSessionOptions sessionOptions;
        sessionOptions.label = label;
        sessionOptions.requestTimeout = requestTimeout;
        sessionOptions.resourceTimeout = options.resourceTimeout;
        sessionOptions.minimumRateBytes = options.minimumRateBytes;
        sessionOptions.minimumRateWindow = minimumRateWindow;
        sessionOptions.extraTrustAnchorPem = options.extraTrustAnchorPem;
        sessionOptions.identityLookup = lookup;
        return std::make_unique<CurlSession>(std::move(sessionOptions));
    };
    // session keeps minimumRateWindow as given; longSession's window is its timeout rounded up to
    // whole seconds, if longer: defaults give max(60 s, 300 s) = 300 s.
    auto session = makeSession("session", options.requestTimeout, options.minimumRateWindow);
    // The report generation may keep silent for its whole timeout.
    auto longSession = makeSession(
        "longSession", options.longRequestTimeout,
        std::max(options.minimumRateWindow, std::chrono::ceil<std::chrono::seconds>(options.longRequestTimeout)));
    // lookup is moved only here, after both sessions copied it.
    return std::make_unique<HTTPClient>(std::move(options.baseURL), std::move(session), std::move(longSession),
                                        std::move(lookup));
}

HttpClientOptions builtInServerOptions(const char* serverURL, const char* extraTrustAnchorPem) {
    // Timeouts, identity folder and log keep their defaults.
    HttpClientOptions options;
    options.baseURL = Url(serverURL);
    options.extraTrustAnchorPem = extraTrustAnchorPem;
    return options;
}

} // namespace vendaro
