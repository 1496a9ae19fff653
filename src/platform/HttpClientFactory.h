#pragma once

#include "net/HTTPClient.h"
#include "net/Url.h"
#include "platform/IdentityStore.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace vendaro {

struct HttpClientOptions {
    Url baseURL;
    // A PEM file of roots trusted next to the system's; empty: the system's only.
    std::filesystem::path extraTrustAnchor;
    std::filesystem::path identityFolder = identityStoreFolder();
    // When set, asked instead of the identity folder (tests that present one given identity).
    HTTPClient::IdentityLookup identityLookup;
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds longRequestTimeout{std::chrono::seconds(300)};
    std::chrono::milliseconds resourceTimeout{std::chrono::hours(4)};
};

// A client with its two sessions, "session" (requestTimeout) and "longSession"
// (longRequestTimeout), both asking the same identity lookup before every transfer.
std::unique_ptr<HTTPClient> makeHttpClient(HttpClientOptions options);

} // namespace vendaro
