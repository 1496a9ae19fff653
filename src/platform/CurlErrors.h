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
std::int64_t urlErrorCode(CURLcode code, std::string_view errorText, long verifyResult = 0);

SystemError curlTransferError(CURLcode code, std::string_view errorText, long verifyResult = 0);

} // namespace vendaro
