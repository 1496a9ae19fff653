#pragma once

#include "net/HTTPClient.h"
#include "net/Url.h"
#include "platform/IdentityStore.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace vendaro {

struct HttpClientOptions {
    Url baseURL;
    // PEM text of roots trusted next to the system's; empty: the system's only.
    std::string extraTrustAnchorPem;
    std::filesystem::path identityFolder = identityStoreFolder();
    // Where the store notes files it skips; none: the system log.
    SystemLog* log = nullptr;
    // When set, asked instead of the identity folder (tests that present one given identity).
    HTTPClient::IdentityLookup identityLookup;
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds longRequestTimeout{std::chrono::seconds(300)};
    std::chrono::milliseconds resourceTimeout{std::chrono::hours(4)};
    // Less than minimumRateBytes in minimumRateWindow ends a transfer on session; longSession,
    // whose server may think for its whole timeout, measures over that timeout instead.
    std::int64_t minimumRateBytes = 1024;
    std::chrono::seconds minimumRateWindow{60};
};

// A client with its two sessions, "session" (requestTimeout) and "longSession"
// (longRequestTimeout), both asking the same identity lookup before every transfer.
std::unique_ptr<HTTPClient> makeHttpClient(HttpClientOptions options);

// The options for the server the program was built for: base/BuildInfo.h's serverURL and
// extraTrustAnchor (PEM text; empty in a product build), the user's identity store. The values
// come from the executable's own source, not from this library: the agent's end-to-end test
// compiles the agent's main.cpp alone against the test server's build values.
HttpClientOptions builtInServerOptions(const char* serverURL, const char* extraTrustAnchorPem);

} // namespace vendaro
