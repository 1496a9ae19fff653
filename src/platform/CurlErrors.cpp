#include "platform/CurlErrors.h"

#include <array>
#include <cerrno>
#include <string>
#include <utility>

namespace vendaro {

namespace {

constexpr std::int64_t badURL = -1000;
constexpr std::int64_t httpTooManyRedirects = -1007;
constexpr std::int64_t cannotDecodeContentData = -1015;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The TLS alert the server sent, as OpenSSL words it ("sslv3 alert handshake failure",
// "tlsv13 alert certificate required"). Order matters: the first match wins.
constexpr std::array<std::pair<std::string_view, std::int64_t>, 9> alertCodes{{
    // No certificate was sent: TLS 1.3 says so, TLS 1.2 servers end the handshake.
    {"alert certificate required", urlError::clientCertificateRequired},
    {"alert handshake failure", urlError::clientCertificateRequired},
    // A certificate was sent and the server refused it.
    {"alert unknown ca", urlError::clientCertificateRejected},
    {"alert certificate expired", urlError::clientCertificateRejected},
    {"alert bad certificate", urlError::clientCertificateRejected},
    {"alert unsupported certificate", urlError::clientCertificateRejected},
    {"alert certificate revoked", urlError::clientCertificateRejected},
    {"alert certificate unknown", urlError::clientCertificateRejected},
    {"alert access denied", urlError::clientCertificateRejected},
}};

std::int64_t alertCode(std::string_view text, std::int64_t otherwise) {
    for (const auto& [alert, code] : alertCodes) {
        if (contains(text, alert))
            return code;
    }
    // Any other alert is a failed TLS session; a plain socket error is a lost connection.
    return contains(text, " alert ") ? urlError::secureConnectionFailed : otherwise;
}

// The peer reset the connection: on a read, on a write, or found dead before the request went
// out. libcurl words the errno in the program's locale but adds its number to the text of a
// failed TLS read or write ("OpenSSL SSL_read: ..., errno 104").
bool isReset(std::string_view text) {
    for (const std::string_view words :
         {"Connection reset by peer", "Broken pipe", "Transport endpoint is not connected"})
        if (contains(text, words))
            return true;
    for (const int number : {ECONNRESET, EPIPE, ENOTCONN}) {
        const std::string token = "errno " + std::to_string(number);
        for (auto at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
            const auto end = at + token.size();
            if (end == text.size() || text[end] < '0' || text[end] > '9')
                return true;
        }
    }
    return false;
}

// A reset where a TLS 1.3 server that refused our certificate would reset (see ConnectionFacts).
bool mayBeRefusedCertificate(std::string_view text, const ConnectionFacts& facts) {
    return facts.newConnection && facts.tls13 && facts.certificateSent && !facts.replyStarted && isReset(text);
}

} // namespace

std::int64_t urlErrorCode(CURLcode code, std::string_view errorText, long verifyResult, const ConnectionFacts& facts) {
    switch (code) {
    case CURLE_OK:
        return 0;
    case CURLE_OPERATION_TIMEDOUT:
        return urlError::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return urlError::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return contains(errorText, "Network is unreachable") ? urlError::notConnectedToInternet
                                                             : urlError::cannotConnectToHost;
    case CURLE_INTERFACE_FAILED:
        return urlError::cannotConnectToHost;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_NOT_BUILT_IN:
        return urlError::unsupportedURL;
    case CURLE_URL_MALFORMAT:
        return badURL;

    // The connection broke while data was expected: a reset, an empty reply, a body that
    // ended before its Content-Length.
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return urlError::networkConnectionLost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return alertCode(errorText, mayBeRefusedCertificate(errorText, facts) ? urlError::clientCertificateRejected
                                                                              : urlError::networkConnectionLost);

    case CURLE_SSL_CONNECT_ERROR:
        return alertCode(errorText, urlError::secureConnectionFailed);
    case CURLE_SSL_CLIENTCERT:
        return urlError::clientCertificateRequired;
    case CURLE_PEER_FAILED_VERIFICATION:
        // The server's certificate failed our checks ("SSL certificate problem: ...", a host
        // name mismatch), unless neither OpenSSL nor the text name a problem with it: then the
        // server ended the handshake over our certificate (an expired one under TLS 1.2).
        // libcurl's verify result is 1 (unspecified) until it has checked the server itself.
        if (verifyResult <= 1 && contains(errorText, "SSL certificate verification failed") &&
            !contains(errorText, "SSL certificate problem"))
            return urlError::clientCertificateRejected;
        return urlError::serverCertificateUntrusted;
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return urlError::serverCertificateUntrusted;
    // Our own side of TLS could not be set up (our certificate or key, the trust store).
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return urlError::secureConnectionFailed;

    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_RANGE_ERROR:
    case CURLE_HTTP_RETURNED_ERROR:
        return urlError::badServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
        return cannotDecodeContentData;
    case CURLE_TOO_MANY_REDIRECTS:
        return httpTooManyRedirects;
    case CURLE_FILESIZE_EXCEEDED:
        return urlError::dataLengthExceedsMaximum;
    case CURLE_WRITE_ERROR:
        return urlError::cannotWriteToFile;
    case CURLE_ABORTED_BY_CALLBACK:
        return urlError::cancelled;
    default:
        return urlError::unknown;
    }
}

SystemError curlTransferError(CURLcode code, std::string_view errorText, long verifyResult,
                              const ConnectionFacts& facts) {
    return SystemError::url(urlErrorCode(code, errorText, verifyResult, facts));
}

} // namespace vendaro
