/*
 * Sets up the service tests' shared client and offers helpers that count the server's requests by
 * path and list hidden entries in a folder.
 */
#include "support/ServiceFixture.h"

namespace vendaro::test {

ServiceFixture::ServiceFixture() {
    // The identity must be in the folder before the client is made, since the client is given that
    // folder.
    TestPki::instance().install(TestIdentity::valid, IdentityFormat::pem, identities.path(), "office.pem");
    client = makeTestClient(server, {.identityFolder = identities.path(),
                                     // Short enough for the stall cases, long enough for a loaded
                                     // machine running the sanitizer build.
                                     .requestTimeout = std::chrono::seconds(8),
                                     .longRequestTimeout = std::chrono::seconds(10)});
}

// Recorded paths start with a slash, so "backup/manifest.json" matches "/backup/manifest.json".
std::size_t ServiceFixture::requestCount(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server.requests())
        if (request.path == "/" + path)
            ++count;
    return count;
}

// With an error code the iteration does not throw: a folder that does not exist or cannot be read
// gives an empty list.
std::vector<std::string> ServiceFixture::hiddenEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename().string().starts_with("."))
            names.push_back(entry.path().filename().string());
    return names;
}

} // namespace vendaro::test
