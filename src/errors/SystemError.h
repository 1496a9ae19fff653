#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <system_error>

namespace vendaro {

// A failure reported by the platform, passed on unchanged: domain, code and the
// platform's own description in the user's language.
struct SystemError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    static constexpr const char* urlDomain = "NSURLErrorDomain";
    static constexpr const char* posixDomain = "NSPOSIXErrorDomain";

    // Network failures, in the URL domain with the German text of the code as description.
    static SystemError url(std::int64_t code);
    // A file-system failure, with the C library's text for errno.
    static SystemError posix(int errnoValue);
    static SystemError fromErrorCode(const std::error_code& error);

    // For the log: "Error Domain=<domain> Code=<code> \"<description>\"", for a code of the URL
    // domain followed by its meaning in words: " (cannot connect: nothing answers on …)".
    std::string debugDescription() const;

    bool operator==(const SystemError&) const = default;
};

// Codes of the URL domain that the transport reports.
namespace urlError {
inline constexpr std::int64_t cancelled = -999;
inline constexpr std::int64_t unknown = -1;
inline constexpr std::int64_t timedOut = -1001;
inline constexpr std::int64_t unsupportedURL = -1002;
inline constexpr std::int64_t cannotFindHost = -1003;
inline constexpr std::int64_t cannotConnectToHost = -1004;
inline constexpr std::int64_t networkConnectionLost = -1005;
inline constexpr std::int64_t dnsLookupFailed = -1006;
inline constexpr std::int64_t notConnectedToInternet = -1009;
inline constexpr std::int64_t badServerResponse = -1011;
inline constexpr std::int64_t dataLengthExceedsMaximum = -1103;
inline constexpr std::int64_t secureConnectionFailed = -1200;
inline constexpr std::int64_t serverCertificateUntrusted = -1202;
inline constexpr std::int64_t clientCertificateRejected = -1205;
inline constexpr std::int64_t clientCertificateRequired = -1206;
inline constexpr std::int64_t cannotCreateFile = -3000;
inline constexpr std::int64_t cannotWriteToFile = -3003;

// The codes that say the network failed (the server unreachable, a timeout, the connection
// lost, no connection at all), not the server, the certificate or the disk.
inline constexpr std::array<std::int64_t, 6> kNetworkFailures = {
    timedOut, cannotFindHost, cannotConnectToHost, dnsLookupFailed, networkConnectionLost, notConnectedToInternet};
inline bool isNetworkFailure(std::int64_t code) {
    return std::ranges::find(kNetworkFailures, code) != kNetworkFailures.end();
}

// The German text that userMessage shows for code whatever the error's description: the
// common codes have one fixed wording. Null for the rest, which show their description.
const char* fixedMessage(std::int64_t code);
} // namespace urlError

} // namespace vendaro
