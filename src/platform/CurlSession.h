#pragma once

#include "base/SerialQueue.h"
#include "net/HTTPClient.h"
#include "net/HttpSession.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vendaro {

struct CurlSessionOptions {
    // Names the callback queue ("session", "longSession") and the transfer thread.
    std::string label;
    // A transfer fails with timedOut when no byte has moved for this long, connecting included.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
    // No transfer may take longer than this in total.
    std::chrono::milliseconds resourceTimeout{std::chrono::hours(4)};
    // A transfer that moves less than minimumRateBytes in minimumRateWindow fails with
    // timedOut (libcurl's low-speed limit, which counts in whole seconds): a server trickling
    // a byte now and then never lets the idle timeout fire. The window must not be shorter
    // than the time the server may think before it answers.
    std::int64_t minimumRateBytes = 1024;
    std::chrono::seconds minimumRateWindow{60};
    // PEM text of roots trusted next to the system's (demo builds, tests); empty: the
    // system's only. Text, not a path: a file replaced later must not change whom we trust.
    std::string extraTrustAnchorPem;
    // The system's roots as a hashed directory (openssl rehash), read one certificate at a
    // time as a chain needs it. Empty: libcurl's built-in directory when it has one that
    // exists, else its built-in bundle, which is parsed whole for every new connection
    // (~30 ms for the 140 roots of a desktop system, a third of a short run).
    std::filesystem::path systemTrustDirectory;
    // Asked in each TLS handshake in which the server requests a client certificate, and the
    // identity it gives is presented; a request over a reused connection does not ask again.
    HTTPClient::IdentityLookup identityLookup;
    // A body into memory that grows beyond this fails with dataLengthExceedsMaximum.
    std::size_t maxBodySize = 16 * 1024 * 1024;
};

// An HttpSession over one libcurl multi handle, driven by a thread of its own.
//
// get/post/download may be called from any thread. The transfer thread owns the multi handle
// and every transfer. It is the thread of callbackQueue(), a SerialQueue named after the
// label: the transfer loop runs there as one long task, and completions and progress run
// between its rounds of libcurl work, one at a time and in the order they happened. No
// hand-over to another thread lies between a reply and its completion, which matters when
// hundreds of small files are fetched one after another; a request made by a completion is
// sent before the completion goes on, so its remaining work overlaps the server's answer.
// Transfers overlap; finished ones leave their connection in the multi handle's cache, so
// the next request to the same server reuses it (HTTP/1.1 keep-alive, no new TLS handshake).
// Where the server offers HTTP/2 (ALPN), transfers that overlap share that one connection as
// streams of their own; over HTTP/1.1 each transfer in flight needs a connection of its own.
// Resumable downloads (large files) always go over HTTP/1.1.
//
// Only HTTPS; no redirects are followed, no cookies are kept, nothing is cached. The server
// is verified against the system's roots (plus extraTrustAnchorPem) and the host name, the
// name inside the handshake: a client certificate is presented only to the right server.
//
// Destruction stops the transfer thread. Transfers still running then end WITHOUT their
// completion being called, and their partial downloads are removed; completions and progress
// already handed to the callback queue still run before the destructor returns, and requests
// made from then on are dropped without completion. Never destroy a session from its own
// callback queue.
class CurlSession final : public HttpSession {
public:
    explicit CurlSession(CurlSessionOptions options);
    ~CurlSession() override;

    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    void get(const Url& url, HttpCompletion completion) override;
    void post(const Url& url, HttpCompletion completion) override;
    void download(const Url& url, const std::filesystem::path& destination, std::optional<std::int64_t> expectedSize,
                  HttpCompletion completion, ProgressHandler progress = {},
                  BodyDigest digest = BodyDigest::none) override;
    void resumableDownload(const Url& url, const std::filesystem::path& destination, std::int64_t expectedSize,
                           std::optional<ResumePoint> resume, HttpCompletion completion,
                           ProgressHandler progress = {}) override;

    Queue& callbackQueue() override { return callbackQueue_; }

private:
    enum class Kind { get, post, download };
    struct Request {
        Kind kind;
        Url url;
        std::filesystem::path destination;
        std::optional<std::int64_t> expectedSize;
        HttpCompletion completion;
        ProgressHandler progress;
        // Resumable downloads only.
        bool resumable = false;
        std::optional<ResumePoint> resume;
        // Plain downloads only.
        BodyDigest digest = BodyDigest::none;
    };
    struct Transfer;
    friend struct TransferCallbacks;

    void enqueue(Request request);
    void run();
    void start(Request request);
    void finish(CURL* easy, CURLcode result, bool idleTimeout);
    void abandonAll();
    static std::string keptValidator(const Transfer& transfer);
    void deliver(HttpCompletion completion, HttpReply reply);
    void runPending();
    long pollTimeout(std::chrono::steady_clock::time_point now) const;

    CurlSessionOptions options_;
    std::string trustDirectory_; // empty: libcurl's defaults
    long lowSpeedLimit_ = 1;     // bytes per second
    std::string userAgent_;
    std::unique_ptr<CURLM, void (*)(CURLM*)> multi_;

    // Requests handed over by other threads.
    std::mutex mutex_;
    std::vector<Request> incoming_;
    bool stopping_ = false; // from then on requests are dropped

    // Transfer thread only.
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
    // Completions and progress of this round of libcurl work, run once it is over: never
    // from inside a libcurl callback.
    std::vector<Task> pending_;
    // Set when a completion started a transfer and libcurl worked outside the loop's round.
    bool performedBetweenRounds_ = false;
    // Set when the transfer loop has ended.
    std::promise<void> stopped_;

    // Declared after everything its tasks may touch: destroyed first (once the transfer
    // thread has ended), it runs the completions still queued while the session is whole.
    SerialQueue callbackQueue_;
};

} // namespace vendaro
