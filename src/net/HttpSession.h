#pragma once

#include "base/Queue.h"
#include "errors/Error.h"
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
    // Resumable downloads that did not complete: how many bytes at the start of destination
    // were written from the resource (0: nothing kept, the file is gone), and the validator of
    // the reply that wrote them (a strong ETag, else Last-Modified; empty: none to resume on).
    std::int64_t keptBytes = 0;
    std::string validator;
    // A resumed download's 206 whose Content-Range (or length) is not the rest that was asked for.
    bool rangeMismatch = false;
    // The reply came over a connection that carries several requests at once (HTTP/2): more
    // requests may be put in flight without opening another connection.
    bool multiplexed = false;
    // Downloads asked with BodyDigest::sha256 whose file was written: the SHA-256 of the bytes
    // written to destination, in lower-case hex, taken as they were written. Empty otherwise.
    std::string bodySha256;
};

// Whether a download also takes the digest of the body while writing it.
enum class BodyDigest { none, sha256 };

// Where a download goes on: destination holds the first offset bytes of the resource, written
// from a reply that carried validator (sent as If-Range, so a changed resource comes whole).
struct ResumePoint {
    std::int64_t offset = 0;
    std::string validator;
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
    // None: no bound. digest: BodyDigest::sha256 fills the reply's bodySha256, so that a small
    // file need not be read back for its check.
    virtual void download(const Url& url, const std::filesystem::path& destination,
                          std::optional<std::int64_t> expectedSize, HttpCompletion completion,
                          ProgressHandler progress = {}, BodyDigest digest = BodyDigest::none) = 0;

    // The same for a download that may go on in a later request: after a failure the bytes
    // written so far stay at destination (keptBytes, validator) when the reply named a
    // validator, else nothing stays. With resume, only the rest is asked for; a 200 (the range
    // ignored or the resource changed) replaces the file from its first byte, a 206 must carry
    // exactly the rest (else rangeMismatch, nothing kept). Progress counts from the kept bytes.
    virtual void resumableDownload(const Url& url, const std::filesystem::path& destination, std::int64_t expectedSize,
                                   std::optional<ResumePoint> resume, HttpCompletion completion,
                                   ProgressHandler progress = {}) = 0;

    virtual Queue& callbackQueue() = 0;
};

} // namespace vendaro
