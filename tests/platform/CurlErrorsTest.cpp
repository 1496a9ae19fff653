/*
 * Checks the translation of libcurl failures into URL-domain error codes. urlErrorCode takes the
 * CURLcode, libcurl's error text, OpenSSL's verification result and optionally facts about the
 * connection. The same code can map to different errors depending on the text: CURLE_RECV_ERROR
 * gives clientCertificateRejected for "alert unknown ca", secureConnectionFailed for "alert
 * internal error" and networkConnectionLost for a plain reset. curlTransferError wraps the result
 * in a SystemError that carries a German description.
 */
#include "platform/CurlErrors.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

namespace vendaro {
namespace {

// One row: what libcurl returned, the error text it reported, the X509 verification result, and
// the URL error expected.
struct Case {
    CURLcode code;
    const char* text;
    long verifyResult;
    std::int64_t expected;
};

// What libcurl 7.88 with OpenSSL 3 reports (texts as measured), and the URL error each must become.
TEST(CurlErrorsTest, MapsLibcurlFailuresToUrlErrors) {
    // The verification result separates the server's certificate from the client's.
    // CURLE_PEER_FAILED_VERIFICATION with X509_V_OK or X509_V_ERR_UNSPECIFIED reads as a rejected
    // client certificate, while a specific X509 error reads as an untrusted server. A host-name
    // mismatch still reads as an untrusted server under X509_V_OK, so the text is consulted as
    // well. Likewise "Network is unreachable" turns CURLE_COULDNT_CONNECT into
    // notConnectedToInternet instead of cannotConnectToHost.
    const Case cases[] = {
        // Client certificate missing: TLS 1.3 alert after the handshake, TLS 1.2 handshake failure.
        {CURLE_RECV_ERROR, "OpenSSL SSL_read: error:0A00045C:SSL routines::tlsv13 alert certificate required, errno 0",
         X509_V_OK, urlError::clientCertificateRequired},
        {CURLE_SSL_CONNECT_ERROR, "error:0A000410:SSL routines::sslv3 alert handshake failure", X509_V_OK,
         urlError::clientCertificateRequired},
        {CURLE_SSL_CLIENTCERT, "tlsv13 alert certificate required", X509_V_OK, urlError::clientCertificateRequired},
        // Client certificate refused.
        {CURLE_RECV_ERROR, "OpenSSL SSL_read: error:0A000418:SSL routines::tlsv1 alert unknown ca, errno 0", X509_V_OK,
         urlError::clientCertificateRejected},
        {CURLE_SSL_CONNECT_ERROR, "error:0A000418:SSL routines::tlsv1 alert unknown ca", X509_V_OK,
         urlError::clientCertificateRejected},
        {CURLE_RECV_ERROR, "OpenSSL SSL_read: error:0A000415:SSL routines::sslv3 alert certificate expired, errno 0",
         X509_V_OK, urlError::clientCertificateRejected},
        {CURLE_RECV_ERROR, "OpenSSL SSL_read: error:0A000412:SSL routines::sslv3 alert bad certificate, errno 0",
         X509_V_OK, urlError::clientCertificateRejected},
        // TLS 1.2, expired client certificate: libcurl reports a verification failure although the
        // server's own certificate verified.
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate verification failed", X509_V_OK,
         urlError::clientCertificateRejected},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate verification failed", X509_V_ERR_UNSPECIFIED,
         urlError::clientCertificateRejected},
        // The server's certificate.
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: unable to get local issuer certificate",
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, urlError::serverCertificateUntrusted},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: certificate has expired",
         X509_V_ERR_CERT_HAS_EXPIRED, urlError::serverCertificateUntrusted},
        {CURLE_PEER_FAILED_VERIFICATION,
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'", X509_V_OK,
         urlError::serverCertificateUntrusted},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate verification failed", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         urlError::serverCertificateUntrusted},
        // Other TLS failures.
        {CURLE_SSL_CONNECT_ERROR, "error:0A00010B:SSL routines::wrong version number", X509_V_OK,
         urlError::secureConnectionFailed},
        {CURLE_RECV_ERROR, "OpenSSL SSL_read: error:0A000438:SSL routines::tlsv1 alert internal error, errno 0",
         X509_V_OK, urlError::secureConnectionFailed},
        {CURLE_SSL_CERTPROBLEM, "could not load PEM client certificate", X509_V_OK, urlError::secureConnectionFailed},
        {CURLE_SSL_CACERT_BADFILE, "", X509_V_OK, urlError::secureConnectionFailed},
        // Reaching the server.
        {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
         X509_V_OK, urlError::cannotConnectToHost},
        {CURLE_COULDNT_CONNECT, "Failed to connect to 10.0.0.1 port 8443 after 0 ms: Network is unreachable", X509_V_OK,
         urlError::notConnectedToInternet},
        {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: backup.invalid", X509_V_OK, urlError::cannotFindHost},
        {CURLE_OPERATION_TIMEDOUT, "Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds",
         X509_V_OK, urlError::timedOut},
        {CURLE_OPERATION_TIMEDOUT, "Connection timed out after 60001 milliseconds", X509_V_OK, urlError::timedOut},
        // The connection broke.
        {CURLE_SEND_ERROR, "getpeername() failed with errno 107: Transport endpoint is not connected", X509_V_OK,
         urlError::networkConnectionLost},
        {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", X509_V_OK, urlError::networkConnectionLost},
        {CURLE_GOT_NOTHING, "Empty reply from server", X509_V_OK, urlError::networkConnectionLost},
        {CURLE_PARTIAL_FILE, "transfer closed with 1000 bytes remaining to read", X509_V_OK,
         urlError::networkConnectionLost},
        // The rest.
        {CURLE_UNSUPPORTED_PROTOCOL, "Protocol \"http\" not supported", X509_V_OK, urlError::unsupportedURL},
        {CURLE_URL_MALFORMAT, "URL using bad/illegal format or missing URL", X509_V_OK, -1000},
        {CURLE_WEIRD_SERVER_REPLY, "Unsupported HTTP version in response", X509_V_OK, urlError::badServerResponse},
        {CURLE_FILESIZE_EXCEEDED, "Exceeded the maximum allowed file size", X509_V_OK,
         urlError::dataLengthExceedsMaximum},
        {CURLE_WRITE_ERROR, "Failure writing output to destination", X509_V_OK, urlError::cannotWriteToFile},
        {CURLE_ABORTED_BY_CALLBACK, "Callback aborted", X509_V_OK, urlError::cancelled},
        {CURLE_OUT_OF_MEMORY, "", X509_V_OK, urlError::unknown},
    };
    // The three-argument form passes no connection facts, so a reset in this table reads as
    // networkConnectionLost.
    for (const auto& [code, text, verifyResult, expected] : cases) {
        EXPECT_EQ(urlErrorCode(code, text, verifyResult), expected) << "curl code " << code << ": " << text;
    }
}

// A reset on a fresh TLS 1.3 connection after our certificate went out and before any reply
// may be a refusal whose alert was lost; any other reset is a lost connection.
TEST(CurlErrorsTest, AResetReadsAsARefusedCertificateOnlyWhereOneCouldBeRefused) {
    // The one combination of facts under which a reset may stand for a lost refusal alert;
    // replyStarted keeps its default.
    const ConnectionFacts refusable{.newConnection = true, .tls13 = true, .certificateSent = true};
    // Returns a copy of refusable with a single fact cleared through a pointer to member, so each
    // row below differs from refusable in exactly that one fact.
    const auto without = [&](bool ConnectionFacts::*fact) {
        ConnectionFacts facts = refusable;
        facts.*fact = false;
        return facts;
    };
    // Identical to refusable except that a reply has begun, after which a reset can no longer be a
    // certificate refusal.
    ConnectionFacts replied = refusable;
    replied.replyStarted = true;
    struct FactsCase {
        CURLcode code;
        const char* text;
        ConnectionFacts facts;
        std::int64_t expected;
    };
    // A reset is recognised by its errno (104 on read, 32 on write) or by getpeername failing
    // before the request went out. Timeouts and an unexpected end of stream are not resets. An
    // alert that did arrive keeps its own mapping, even under refusable facts.
    const FactsCase cases[] = {
        // libcurl 7.88 and 8 with OpenSSL, in the C locale and in a German one (errno only).
        {CURLE_RECV_ERROR, "OpenSSL SSL_read: Connection reset by peer, errno 104", refusable,
         urlError::clientCertificateRejected},
        {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", refusable, urlError::clientCertificateRejected},
        {CURLE_RECV_ERROR, "OpenSSL SSL_read: Die Verbindung wurde vom Kommunikationspartner zurückgesetzt, errno 104",
         refusable, urlError::clientCertificateRejected},
        {CURLE_SEND_ERROR, "OpenSSL SSL_write: Broken pipe, errno 32", refusable, urlError::clientCertificateRejected},
        // Reset before the request went out.
        {CURLE_SEND_ERROR, "getpeername() failed with errno 107: Transport endpoint is not connected", refusable,
         urlError::clientCertificateRejected},
        // Not a reset: the server closed (with or without TLS's close), or another errno.
        {CURLE_RECV_ERROR, "OpenSSL SSL_read: error:0A000126:SSL routines::unexpected eof while reading, errno 0",
         refusable, urlError::networkConnectionLost},
        {CURLE_GOT_NOTHING, "Empty reply from server", refusable, urlError::networkConnectionLost},
        {CURLE_RECV_ERROR, "OpenSSL SSL_read: Connection timed out, errno 110", refusable,
         urlError::networkConnectionLost},
        // A reset where no refusal can be behind it.
        {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", replied, urlError::networkConnectionLost},
        {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", without(&ConnectionFacts::newConnection),
         urlError::networkConnectionLost},
        {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", without(&ConnectionFacts::tls13),
         urlError::networkConnectionLost},
        {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", without(&ConnectionFacts::certificateSent),
         urlError::networkConnectionLost},
        // An alert that did arrive names the failure itself.
        {CURLE_RECV_ERROR, "OpenSSL SSL_read: error:0A000438:SSL routines::tlsv1 alert internal error, errno 0",
         refusable, urlError::secureConnectionFailed},
    };
    // The verification result is held at X509_V_OK, so only the code, the text and the facts vary
    // between rows.
    for (const auto& [code, text, facts, expected] : cases) {
        EXPECT_EQ(urlErrorCode(code, text, X509_V_OK, facts), expected) << "curl code " << code << ": " << text;
    }
}

TEST(CurlErrorsTest, ErrorsCarryTheUrlDomainAndItsGermanText) {
    // Only the code and text are given here, and the result must equal SystemError::url of the
    // mapped code, with the URL domain and the German text for that code.
    const SystemError error = curlTransferError(CURLE_OPERATION_TIMEDOUT, "Operation too slow");
    EXPECT_EQ(error, SystemError::url(urlError::timedOut));
    EXPECT_EQ(error.domain, SystemError::urlDomain);
    EXPECT_EQ(error.description, "Zeitüberschreitung bei der Verbindung zum Server.");
}

} // namespace
} // namespace vendaro
