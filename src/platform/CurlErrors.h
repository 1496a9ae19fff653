#pragma once

#include "errors/SystemError.h"

#include <curl/curl.h>

#include <cstdint>
#include <string_view>

namespace vendaro {

// How a failed libcurl transfer reaches the rest of the program: as an error of the URL
// domain, with the codes the error messages are written for.
//
// libcurl reports many TLS failures under a handful of codes, so the text of its error
// buffer (which carries OpenSSL's alert text) and the result of the server certificate's
// verification decide between them. verifyResult is CURLINFO_SSL_VERIFYRESULT: X509_V_OK (0),
// 1 while libcurl has not finished checking the server, else OpenSSL's verification error.
//
// facts tells apart what the text cannot: a server that refuses our certificate under TLS 1.3
// sends its alert only after the client has finished the handshake, and OpenSSL 3.2 and later
// servers (nginx on Debian 13) may then reset the connection so that the alert is lost. Such a
// reset on a connection the transfer opened itself, after our certificate went out and before a
// byte of the reply came back, reads as a refused certificate; any other reset stays a lost
// connection.
struct ConnectionFacts {
    bool newConnection = false;   // the transfer opened it (not one kept from an earlier transfer)
    bool tls13 = false;           // TLS 1.3 was agreed on
    bool certificateSent = false; // the server asked for our certificate and got one
    bool replyStarted = false;    // at least one byte of the reply arrived
};

std::int64_t urlErrorCode(CURLcode code, std::string_view errorText, long verifyResult = 0,
                          const ConnectionFacts& facts = {});

SystemError curlTransferError(CURLcode code, std::string_view errorText, long verifyResult = 0,
                              const ConnectionFacts& facts = {});

} // namespace vendaro
