#pragma once

#include "base/Queue.h"
#include "net/Error.h"
#include "net/Url.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vendaro {

// What a request ended with. Exactly one completion per request, on the session's
// callback queue.
struct HttpReply {
    // The transfer itself failed: a SystemError of the URL domain (connection, TLS, timeout,
    // file), or AppError::sizeMismatch when a download's body differed from its expected size.
    // Status and body are then whatever arrived before.
    std::optional<Error> transferError;
    // 0: no HTTP reply at all.
    std::int64_t status = 0;
    // Requests into memory: the body of the reply, or none when there was none.
    std::optional<std::string> body;
    // Downloads: the body of a 200 reply is in the destination file.
    bool fileWritten = false;
};

struct TransferProgress {
    std::int64_t received = 0;
    std::int64_t expected = -1; // -1 while unknown
};

using HttpCompletion = std::function<void(HttpReply)>;
using ProgressHandler = std::function<void(TransferProgress)>;

// One transfer session: transfers may overlap, completions run one at a time on the
// session's own callback queue. Connections are reused between requests.
class HttpSession {
public:
    virtual ~HttpSession() = default;

    // GET, body into memory.
    virtual void get(const Url& url, HttpCompletion completion) = 0;
    // POST with an empty body, reply body into memory.
    virtual void post(const Url& url, HttpCompletion completion) = 0;
    // GET whose body goes straight into destination, which the session creates afresh, mode
    // 0600 (whatever was there is replaced; a symbolic link there is not followed). Only the
    // body of a 200 reply is written; when the result is not a complete 200 reply, nothing is
    // left at destination. Progress, if given, is reported on the callback queue.
    //
    // expectedSize is what the manifest announced: a 200 whose Content-Length differs is
    // refused before its body is written, a body never grows beyond it (a byte more ends the
    // transfer), and a body of any other length fails; each with AppError::sizeMismatch.
    // None: no bound.
    virtual void download(const Url& url, const std::filesystem::path& destination,
                          std::optional<std::int64_t> expectedSize, HttpCompletion completion,
                          ProgressHandler progress = {}) = 0;

    virtual Queue& callbackQueue() = 0;
};

} // namespace vendaro
