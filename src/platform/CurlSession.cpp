#include "platform/CurlSession.h"

#include "base/BuildVersion.h"
#include "base/FileOps.h"
#include "base/Hex.h"
#include "base/OpenSslPointers.h"
#include "base/WriteAll.h"
#include "platform/CurlErrors.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace vendaro {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// libcurl's receive buffer for downloads: fewer, larger reads on a fast link. A download of a
// known small size gets one that holds it with its headers: libcurl allocates the buffer for
// every transfer, and half a megabyte for each of many small files in flight made the heap
// grow and shrink from one file to the next (page faults, zeroed pages) for nothing.
constexpr long kDownloadReceiveBuffer = 512 * 1024;
constexpr long kSmallDownloadReceiveBuffer = 16 * 1024;
constexpr long kReceiveBufferHeadroom = 4 * 1024;
// Downloads reach the disk in writes of this size; libcurl hands over one TLS record
// (at most 16 KiB) per callback. Not larger: the buffer counts in full in the resident size
// of a backup run, and at this size the system calls already cost little per byte.
constexpr std::size_t kFileWriteSize = 128 * 1024;
constexpr auto kProgressInterval = 100ms;
constexpr off_t kWritebackChunk = 8 * 1024 * 1024;
// While nothing runs, the thread sleeps until a request wakes it. An idle tray agent keeps two
// sessions for hours: a bound of an hour keeps them from waking the machine on their own.
constexpr long kIdlePoll = 3'600'000;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The hashed directory of system roots libcurl was built with, when there is one.
std::string builtInTrustDirectory() {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    char* directory = nullptr;
    if (!easy || curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &directory) != CURLE_OK || !directory)
        return {};
    std::error_code error;
    return std::filesystem::is_directory(directory, error) ? std::string(directory) : std::string();
}

// The SSL_CTX slot that leads the client-certificate callback back to its session.
int sessionSlot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// The SSL slot that marks a connection on which our certificate answered the server's request.
int certificateSentSlot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// Never ask for a passphrase: the store hands over unencrypted keys only.
int noPassphrase(char*, int, int, void*) {
    return -1;
}

// The first PEM object of text, read by read.
template <class Pointer, class Read> Pointer readPem(const std::string& text, Read read) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return Pointer(bio ? read(bio.get()) : nullptr);
}

// Text that may go into a request header as it is: printable ASCII, bounded.
bool isHeaderValue(std::string_view value) {
    return !value.empty() && value.size() <= 256 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

} // namespace

// One transfer, owned by the transfer thread from start to finish.
struct CurlSession::Transfer {
    CurlSession* session = nullptr;
    Request request;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Clock::time_point lastActivity;
    // The connection as it stood when the request went out (see ConnectionFacts).
    bool tls13 = false;
    bool certificateSent = false;

    // Into memory.
    std::string body;
    bool bodyTooLarge = false;

    // Into a file: only the body of a 200 reply is written, through a buffer of at most
    // kFileWriteSize so the disk sees large writes. The buffer is made when the body starts,
    // no larger than the announced length and not cleared: a small report file costs a
    // small buffer, not a megabyte to allocate and zero.
    int fd = -1;
    bool statusChecked = false;
    bool writingBody = false;
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    std::size_t buffered = 0;
    int writeErrno = 0;
    // The reply's length differs from the expected size: announced so, or the body grew past it.
    bool sizeMismatch = false;
    // The reply's header block names its length or its chunks; without either, the body ends
    // where the connection does.
    bool lengthFramed = false;
    // Resumable downloads: the bytes kept from before that this transfer goes on from (0 when it
    // starts at the first byte), and the reply's headers that decide whether it may.
    std::int64_t offset = 0;
    bool rangeMismatch = false;
    std::string etag;
    std::string lastModified;
    std::string contentRange;
    std::int64_t received = 0;
    // BodyDigest::sha256: fed with every byte that goes to the file, in order.
    DigestContextPtr digest;
    off_t written = 0;
    off_t writebackStart = 0;
    Clock::time_point lastProgress;

    ~Transfer() {
        if (fd >= 0)
            ::close(fd);
    }

    bool flush() {
        if (const std::error_code error = writeAll(fd, std::string_view(buffer.get(), buffered))) {
            writeErrno = error.value();
            return false;
        }
        wrote(buffered);
        buffered = 0;
        return true;
    }

    // A large download is handed to the disk while it arrives, so the flush before its
    // installation waits for the last few megabytes only, not for all of them.
    void wrote(std::size_t size) {
        written += static_cast<off_t>(size);
        if (written - writebackStart >= kWritebackChunk) {
            ::sync_file_range(fd, writebackStart, written - writebackStart, SYNC_FILE_RANGE_WRITE);
            writebackStart = written;
        }
    }

    // Closes the file; false when a write or the close failed.
    bool closeFile() {
        bool ok = writeErrno == 0 && flush();
        // The rest goes to the disk now, while the next transfer runs: the flush that makes a
        // download count as installed then finds little left to wait for.
        if (ok && written > writebackStart)
            ::sync_file_range(fd, writebackStart, written - writebackStart, SYNC_FILE_RANGE_WRITE);
        if (::close(std::exchange(fd, -1)) != 0 && ok) {
            writeErrno = errno;
            ok = false;
        }
        return ok;
    }

    TransferProgress progress() const {
        curl_off_t expected = -1;
        if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) != CURLE_OK)
            expected = -1;
        // A resumed reply announces the rest only; the whole is what counts.
        if (request.resumable && request.expectedSize)
            expected = *request.expectedSize;
        return {received, expected};
    }

    void reportProgress(Clock::time_point now, bool force) {
        if (!request.progress || (!force && now - lastProgress < kProgressInterval))
            return;
        lastProgress = now;
        session->pending_.push_back([handler = request.progress, value = progress()] { handler(value); });
    }
};

// The C callbacks libcurl calls on the transfer thread.
struct TransferCallbacks {
    using Transfer = CurlSession::Transfer;

    static std::size_t body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        const auto now = Clock::now();
        transfer.lastActivity = now;
        if (transfer.request.kind != CurlSession::Kind::download) {
            if (transfer.body.size() + length > transfer.session->options_.maxBodySize) {
                transfer.bodyTooLarge = true;
                return 0; // ends the transfer with CURLE_WRITE_ERROR
            }
            transfer.body.append(data, length);
            return length;
        }
        return downloadBody(transfer, data, length, now);
    }

    static std::size_t downloadBody(Transfer& transfer, const char* data, std::size_t length, Clock::time_point now) {
        if (!transfer.statusChecked) {
            long status = 0;
            curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
            transfer.writingBody = status == 200 || (status == 206 && transfer.offset > 0);
            transfer.statusChecked = true;
            if (transfer.writingBody) {
                curl_off_t announced = transfer.request.expectedSize.value_or(-1);
                if (announced < 0 &&
                    curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
                    announced = -1;
                transfer.capacity =
                    announced > 0 ? std::min(kFileWriteSize, static_cast<std::size_t>(announced)) : kFileWriteSize;
                transfer.buffer = std::make_unique_for_overwrite<char[]>(transfer.capacity);
            }
        }
        if (!transfer.writingBody)
            return length; // the body of any other status is read and dropped
        // Not a byte beyond what was announced reaches the disk, whatever the server sends:
        // the first one too many ends the transfer, with or without a Content-Length.
        if (const auto& expected = transfer.request.expectedSize;
            expected && static_cast<std::int64_t>(length) > *expected - transfer.received) {
            refuse(transfer);
            return 0; // ends the transfer with CURLE_WRITE_ERROR
        }
        std::size_t done = 0;
        while (done < length) {
            if (transfer.buffered == 0 && length - done >= transfer.capacity) {
                // A chunk as large as the buffer goes straight to the file, without a copy.
                if (const std::error_code error = writeAll(transfer.fd, std::string_view(data + done, length - done))) {
                    transfer.writeErrno = error.value();
                    return 0;
                }
                transfer.wrote(length - done);
                done = length;
                break;
            }
            const std::size_t part = std::min(length - done, transfer.capacity - transfer.buffered);
            std::memcpy(transfer.buffer.get() + transfer.buffered, data + done, part);
            transfer.buffered += part;
            done += part;
            if (transfer.buffered == transfer.capacity && !transfer.flush())
                return 0;
        }
        if (transfer.digest)
            EVP_DigestUpdate(transfer.digest.get(), data, length);
        transfer.received += static_cast<std::int64_t>(length);
        transfer.reportProgress(now, false);
        return length;
    }

    static std::size_t header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        transfer.lastActivity = Clock::now();
        const std::string_view line(data, length);
        if (transfer.request.kind != CurlSession::Kind::download)
            return length;
        if (startsWithCaseless(line, "http/"))
            transfer.lengthFramed = false; // a new header block (after a 1xx)
        else if (startsWithCaseless(line, "content-length:") || startsWithCaseless(line, "transfer-encoding:"))
            transfer.lengthFramed = true;
        if (line == "\r\n" || line == "\n") {
            if (transfer.request.resumable && !resumedBodyFits(transfer))
                return 0;
            if (!announcedSizeFits(transfer))
                return 0; // ends the transfer with CURLE_WRITE_ERROR, before any of the body arrives
            return length;
        }
        if (transfer.request.resumable)
            noteHeader(transfer, line);
        return length;
    }

    // prefix in lower case.
    static bool startsWithCaseless(std::string_view line, std::string_view prefix) {
        return line.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), line.begin(), [](char a, char b) {
                   return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
               });
    }

    // The headers a resumable download decides by; a new status line (an interim reply)
    // starts the block afresh.
    static void noteHeader(Transfer& transfer, std::string_view line) {
        if (startsWithCaseless(line, "http/")) {
            transfer.etag.clear();
            transfer.lastModified.clear();
            transfer.contentRange.clear();
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        const auto lower = [](std::string_view text) {
            std::string out(text);
            for (char& c : out)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            return out;
        };
        const std::string name = lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (name == "etag")
            transfer.etag = value;
        else if (name == "last-modified")
            transfer.lastModified = value;
        else if (name == "content-range")
            transfer.contentRange = value;
    }

    // At the end of a resumed request's header block. A 206 must carry exactly the rest that
    // was asked for; a 200 (the range ignored, or the resource changed under If-Range) brings
    // the whole, so the kept bytes go and the file starts again as a new one: a reader that
    // followed the old file sees it replaced and reads the new one from its start.
    static bool resumedBodyFits(Transfer& transfer) {
        if (transfer.offset == 0)
            return true;
        long status = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        const std::int64_t size = *transfer.request.expectedSize;
        if (status == 206) {
            const std::string wanted = "bytes " + std::to_string(transfer.offset) + "-" + std::to_string(size - 1) +
                                       "/" + std::to_string(size);
            curl_off_t announced = -1;
            if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
                announced = -1;
            if (transfer.contentRange == wanted && (announced < 0 || announced == size - transfer.offset))
                return true;
            transfer.rangeMismatch = true;
            refuse(transfer);
            return false;
        }
        if (status != 200)
            return true; // its body is dropped; the kept bytes stay as they are
        ::close(std::exchange(transfer.fd, -1));
        ::unlink(transfer.request.destination.c_str());
        transfer.fd = openPrivateFile(transfer.request.destination, O_WRONLY | O_EXCL).release();
        if (transfer.fd < 0) {
            transfer.writeErrno = errno;
            return false;
        }
        transfer.offset = 0;
        transfer.received = 0;
        transfer.written = 0;
        transfer.writebackStart = 0;
        return true;
    }

    // A refused body may leave bytes in flight on the connection (a 200 that announced no body
    // and sent one anyway), which must never be read as the next request's reply. libcurl closes
    // the connection of a transfer that ended in an error; before 8.0.0 it also takes a cached
    // connection with input pending for a live one and reuses it (curl pull request #10690,
    // "deny reuse on unclean connections", changed that), so there the refusal forbids reuse
    // itself rather than rely on the first rule alone.
    static void refuse(Transfer& transfer) {
        transfer.sizeMismatch = true;
        static const bool reusesUncleanConnections = curl_version_info(CURLVERSION_NOW)->version_num < 0x080000;
        if (reusesUncleanConnections)
            curl_easy_setopt(transfer.easy.get(), CURLOPT_FORBID_REUSE, 1L);
    }

    // At the end of a header block: a 200 that announces a length other than the expected
    // size is refused before its body is read.
    static bool announcedSizeFits(Transfer& transfer) {
        const auto& expected = transfer.request.expectedSize;
        long status = 0;
        curl_off_t announced = -1;
        if (!expected || curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            status != 200 ||
            curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
            announced < 0 || announced == *expected)
            return true;
        refuse(transfer);
        return false;
    }

    // The connection is ready (connected, TLS done, or reused): the idle time starts afresh.
    // What the handshake agreed on is noted here, while libcurl still holds the connection.
    static int connected(void* user, char*, char*, int, int) {
        auto& transfer = *static_cast<Transfer*>(user);
        transfer.lastActivity = Clock::now();
        curl_tlssessioninfo* tls = nullptr;
        if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
            tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
            auto* ssl = static_cast<SSL*>(tls->internals);
            transfer.tls13 = SSL_version(ssl) == TLS1_3_VERSION;
            transfer.certificateSent = SSL_get_ex_data(ssl, certificateSentSlot()) != nullptr;
        }
        return CURL_PREREQFUNC_OK;
    }

    // Sets up the TLS context of each new connection (a reused one keeps its own): the host
    // name the server's certificate must name, the extra trust anchors, and the client
    // certificate, which is looked up only when the server asks.
    static CURLcode sslContext(CURL* easy, void* sslContext, void* user) {
        const CurlSession& session = *static_cast<const CurlSession*>(user);
        auto* context = static_cast<SSL_CTX*>(sslContext);
        void* transfer = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer) != CURLE_OK || !transfer ||
            !expectHost(context, static_cast<Transfer*>(transfer)->request.url.host()))
            return CURLE_SSL_CERTPROBLEM;
        if (!session.options_.extraTrustAnchorPem.empty() &&
            !addTrustAnchors(context, session.options_.extraTrustAnchorPem))
            return CURLE_SSL_CACERT_BADFILE;
        if (session.options_.identityLookup) {
            if (SSL_CTX_set_ex_data(context, sessionSlot(), const_cast<CurlSession*>(&session)) != 1)
                return CURLE_SSL_CERTPROBLEM;
            SSL_CTX_set_client_cert_cb(context, &clientCertificate);
        }
        return CURLE_OK;
    }

    // libcurl checks the host name only once the handshake is over, after a server that asked
    // for it has seen our certificate. Set here, OpenSSL checks it with the chain, before the
    // certificate request is answered: a server with a certificate for another name learns
    // nothing about us. An address literal is matched against the certificate's addresses.
    static bool expectHost(SSL_CTX* context, std::string host) {
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
        if (!param || host.empty())
            return false;
        if (host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        unsigned char address[16];
        const bool literal =
            ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
        // The same rule as libcurl's own check: a wildcard only as a whole left-most label.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const bool set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
        ERR_clear_error();
        return set;
    }

    // OpenSSL calls this when the server requests a client certificate and none is set. The
    // store is read at that moment only, not before every request: requests over a reused
    // connection never need it. OpenSSL installs what it gets and frees it; without an
    // identity nothing is sent and the server decides.
    static int clientCertificate(SSL* ssl, X509** certificate, EVP_PKEY** key) {
        const auto* session = static_cast<const CurlSession*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sessionSlot()));
        if (!session)
            return 0;
        const auto identity = session->options_.identityLookup();
        if (!identity)
            return 0;
        auto cert = readPem<X509Ptr>(identity.value().certificatePem,
                                     [](BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); });
        auto privateKey = readPem<KeyPtr>(identity.value().privateKeyPem, [](BIO* bio) {
            return PEM_read_bio_PrivateKey(bio, nullptr, &noPassphrase, nullptr);
        });
        if (!cert || !privateKey) {
            ERR_clear_error();
            return 0;
        }
        // Any non-null marker: the slot has no destructor.
        SSL_set_ex_data(ssl, certificateSentSlot(), ssl);
        *certificate = cert.release();
        *key = privateKey.release();
        return 1;
    }

    // Adds the extra trust anchors to the store libcurl has filled with the system's roots.
    static bool addTrustAnchors(SSL_CTX* context, const std::string& pem) {
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        int added = 0;
        while (bio && store) {
            X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            if (!cert)
                break;
            // The store may be libcurl's cached one, which already holds the anchor: a duplicate
            // is no failure.
            X509_STORE_add_cert(store, cert.get());
            ++added;
        }
        ERR_clear_error(); // the end of the PEM text and duplicates leave entries behind
        return added > 0;
    }
};

CurlSession::CurlSession(CurlSessionOptions options)
    : options_(std::move(options)), multi_(nullptr, [](CURLM* multi) { curl_multi_cleanup(multi); }),
      callbackQueue_(options_.label) {
    initCurlOnce();
    lowSpeedLimit_ = static_cast<long>(std::max<std::int64_t>(
        1, options_.minimumRateBytes / std::max<std::int64_t>(1, options_.minimumRateWindow.count())));
    trustDirectory_ =
        options_.systemTrustDirectory.empty() ? builtInTrustDirectory() : options_.systemTrustDirectory.string();
    userAgent_ = std::string("VendaroBackup/") + buildInfo::version;
    multi_.reset(curl_multi_init());
    // Several transfers share one HTTP/2 connection (libcurl's default; said here as it is relied on).
    if (multi_)
        curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    if (multi_) // without one, every request fails at once (enqueue)
        callbackQueue_.post([this] { run(); });
}

CurlSession::~CurlSession() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (multi_) {
        curl_multi_wakeup(multi_.get());
        stopped_.get_future().wait();
    }
}

void CurlSession::get(const Url& url, HttpCompletion completion) {
    enqueue({Kind::get, url, {}, std::nullopt, std::move(completion), {}});
}

void CurlSession::post(const Url& url, HttpCompletion completion) {
    enqueue({Kind::post, url, {}, std::nullopt, std::move(completion), {}});
}

void CurlSession::download(const Url& url, const std::filesystem::path& destination,
                           std::optional<std::int64_t> expectedSize, HttpCompletion completion,
                           ProgressHandler progress, BodyDigest digest) {
    Request request{Kind::download, url, destination, expectedSize, std::move(completion), std::move(progress)};
    request.digest = digest;
    enqueue(std::move(request));
}

void CurlSession::resumableDownload(const Url& url, const std::filesystem::path& destination, std::int64_t expectedSize,
                                    std::optional<ResumePoint> resume, HttpCompletion completion,
                                    ProgressHandler progress) {
    Request request{Kind::download, url, destination, expectedSize, std::move(completion), std::move(progress)};
    request.resumable = true;
    request.resume = std::move(resume);
    enqueue(std::move(request));
}

void CurlSession::enqueue(Request request) {
    if (!multi_) {
        deliver(std::move(request.completion), HttpReply{SystemError::url(urlError::unknown), 0, std::nullopt, false});
        return;
    }
    const bool onTransferThread = callbackQueue_.isCurrent();
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        if (!onTransferThread)
            incoming_.push_back(std::move(request));
    }
    if (!onTransferThread) {
        curl_multi_wakeup(multi_.get());
        return;
    }
    // Asked for by a completion (the next file of a set): started and sent at once, so that
    // what the completion does next, such as checking the file just written, overlaps the
    // server's answer instead of holding the request back.
    start(std::move(request));
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    performedBetweenRounds_ = true;
}

void CurlSession::deliver(HttpCompletion completion, HttpReply reply) {
    if (!completion)
        return;
    Task task = [completion = std::move(completion), reply = std::move(reply)]() mutable {
        completion(std::move(reply));
    };
    if (callbackQueue_.isCurrent())
        pending_.push_back(std::move(task)); // the transfer loop runs it when this round is over
    else
        callbackQueue_.post(std::move(task)); // no transfer loop: the queue runs it
}

void CurlSession::runPending() {
    VENDARO_ASSERT_ON(callbackQueue_);
    while (!pending_.empty()) {
        std::vector<Task> tasks;
        tasks.swap(pending_);
        for (Task& task : tasks)
            task();
    }
}

void CurlSession::run() {
    VENDARO_ASSERT_ON(callbackQueue_);
    for (;;) {
        std::vector<Request> requests;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
            requests.swap(incoming_);
        }
        for (auto& request : requests)
            start(std::move(request));

        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
            if (message->msg == CURLMSG_DONE)
                finish(message->easy_handle, message->data.result, false);
        }

        // The idle timeout, measured here rather than by libcurl's low-speed check, which
        // averages over several seconds and counts in whole seconds.
        const auto now = Clock::now();
        std::vector<CURL*> idle;
        for (const auto& [easy, transfer] : transfers_) {
            if (now - transfer->lastActivity >= options_.requestTimeout)
                idle.push_back(easy);
        }
        for (CURL* easy : idle)
            finish(easy, CURLE_OPERATION_TIMEDOUT, true);

        runPending();
        // A transfer started by a completion may have ended already: its result is read
        // before sleeping.
        if (std::exchange(performedBetweenRounds_, false))
            continue;
        {
            std::lock_guard lock(mutex_);
            if (!incoming_.empty() || stopping_)
                continue;
        }
        curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(pollTimeout(Clock::now())), nullptr);
    }
    abandonAll();
    runPending();
    stopped_.set_value();
}

long CurlSession::pollTimeout(Clock::time_point now) const {
    long timeout = kIdlePoll;
    long curlTimeout = -1;
    if (curl_multi_timeout(multi_.get(), &curlTimeout) == CURLM_OK && curlTimeout >= 0)
        timeout = std::min(timeout, curlTimeout);
    for (const auto& [easy, transfer] : transfers_) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(transfer->lastActivity + options_.requestTimeout - now);
        timeout = std::min(timeout, std::max(0L, static_cast<long>(left.count())));
    }
    return timeout;
}

void CurlSession::start(Request request) {
    VENDARO_ASSERT_ON(callbackQueue_);
    auto transfer = std::make_unique<Transfer>();
    transfer->session = this;
    transfer->request = std::move(request);
    transfer->lastActivity = Clock::now();
    Transfer& t = *transfer;
    const bool isDownload = t.request.kind == Kind::download;

    auto fail = [&](std::int64_t code) {
        if (t.fd >= 0) {
            ::close(std::exchange(t.fd, -1));
            ::unlink(t.request.destination.c_str());
        }
        deliver(std::move(t.request.completion), HttpReply{SystemError::url(code), 0, std::nullopt, false});
    };

    if (isDownload && t.request.resume && t.request.resume->offset > 0 && t.request.expectedSize &&
        t.request.resume->offset < *t.request.expectedSize && isHeaderValue(t.request.resume->validator)) {
        // Goes on from the kept bytes when the file still holds them; anything past them goes.
        const std::int64_t offset = t.request.resume->offset;
        t.fd = openPrivateFile(t.request.destination, O_WRONLY).release();
        struct stat status {};
        if (t.fd >= 0 && ::fstat(t.fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= offset &&
            ::ftruncate(t.fd, offset) == 0 && ::lseek(t.fd, offset, SEEK_SET) == offset) {
            t.offset = offset;
            t.received = offset;
            t.written = static_cast<off_t>(offset);
            t.writebackStart = static_cast<off_t>(offset);
            curl_slist* list = curl_slist_append(nullptr, ("Range: bytes=" + std::to_string(offset) + "-").c_str());
            if (list)
                list = curl_slist_append(list, ("If-Range: " + t.request.resume->validator).c_str());
            t.headers.reset(list);
            if (!list)
                return fail(urlError::unknown);
        } else if (t.fd >= 0) {
            ::close(std::exchange(t.fd, -1));
        }
    }
    if (isDownload && t.fd < 0) {
        // Whatever is there goes; O_EXCL and O_NOFOLLOW make sure the file we write is one we
        // created (0600, customers' data), even when something (a link) is planted there in
        // between. Usually nothing is there, so the removal is only tried when the first attempt
        // finds something.
        const auto create = [&] { return openPrivateFile(t.request.destination, O_WRONLY | O_EXCL).release(); };
        t.fd = create();
        if (t.fd < 0 && errno == EEXIST) {
            std::error_code ignored;
            std::filesystem::remove(t.request.destination, ignored);
            t.fd = create();
        }
        if (t.fd < 0)
            return fail(urlError::cannotCreateFile);
    }

    if (isDownload && t.request.digest == BodyDigest::sha256 && !t.request.resumable) {
        t.digest.reset(EVP_MD_CTX_new());
        if (!t.digest || EVP_DigestInit_ex(t.digest.get(), EVP_sha256(), nullptr) != 1)
            return fail(urlError::unknown);
    }

    t.easy.reset(curl_easy_init());
    CURL* easy = t.easy.get();
    if (!easy)
        return fail(urlError::unknown);

    // Options that cannot fail on a working libcurl; their results are still collected.
    CURLcode plain = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (plain == CURLE_OK)
            plain = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, t.request.url.text().c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.errorBuffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/2 where the server offers it in the TLS handshake, else HTTP/1.1. No CURLOPT_PIPEWAIT:
    // libcurl 8.x then holds a transfer back until the connection ahead of it is free, even when
    // that connection turns out to speak HTTP/1.1, which serialises transfers meant to overlap.
    // A report set's files start only after its manifest came over the connection, so they find
    // it in the pool and share it anyway. The backup (the resumable download) stays on HTTP/1.1, on a connection of its
    // own when the cached one speaks h2: through the kit's nginx a large body moved at a third of the speed over h2
    // (200 MiB: 1.2-1.5 s against 0.5-0.6 s, curl either way).
    set(CURLOPT_HTTP_VERSION, static_cast<long>(t.request.resumable ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_USERAGENT, userAgent_.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.requestTimeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.resourceTimeout.count()));
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, options_.minimumRateWindow.count())));
    set(CURLOPT_LOW_SPEED_LIMIT, lowSpeedLimit_);
    set(CURLOPT_WRITEFUNCTION, &TransferCallbacks::body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &TransferCallbacks::header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_PREREQFUNCTION, &TransferCallbacks::connected);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
    switch (t.request.kind) {
    case Kind::get:
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxBodySize));
        break;
    case Kind::post:
        // An empty body, sent as such: no form content type.
        t.headers.reset(curl_slist_append(nullptr, "Content-Type:"));
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, "");
        set(CURLOPT_POSTFIELDSIZE, 0L);
        set(CURLOPT_HTTPHEADER, t.headers.get());
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxBodySize));
        break;
    case Kind::download:
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_BUFFERSIZE, t.request.expectedSize && *t.request.expectedSize < kDownloadReceiveBuffer
                                    ? std::clamp(static_cast<long>(*t.request.expectedSize) + kReceiveBufferHeadroom,
                                                 kSmallDownloadReceiveBuffer, kDownloadReceiveBuffer)
                                    : kDownloadReceiveBuffer);
        if (t.headers)
            set(CURLOPT_HTTPHEADER, t.headers.get());
        break;
    }
    if (plain != CURLE_OK)
        return fail(urlErrorCode(plain, {}));

    // Server verification and the client identity: each result checked on its own, a
    // transfer never starts with less checking than asked for.
    bool secure = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK;
    if (secure && !trustDirectory_.empty()) {
        // The directory alone, without the bundle beside it (a libcurl that no longer lets
        // the bundle be switched off still verifies, only more slowly).
        curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        secure = curl_easy_setopt(easy, CURLOPT_CAPATH, trustDirectory_.c_str()) == CURLE_OK;
    }
    if (secure) {
        secure = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TransferCallbacks::sslContext) == CURLE_OK &&
                 curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this)) == CURLE_OK;
    }
    if (!secure)
        return fail(urlError::secureConnectionFailed);

    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK)
        return fail(urlError::unknown);
    transfers_.emplace(easy, std::move(transfer));
}

void CurlSession::finish(CURL* easy, CURLcode result, bool idleTimeout) {
    VENDARO_ASSERT_ON(callbackQueue_);
    auto node = transfers_.extract(easy);
    if (node.empty())
        return;
    curl_multi_remove_handle(multi_.get(), easy);
    Transfer& t = *node.mapped();

    HttpReply reply;
    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
        reply.status = status;
    long version = 0;
    reply.multiplexed = curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                        version >= CURL_HTTP_VERSION_2_0 && reply.status != 0;
    long verifyResult = 0;
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    long connects = 0;
    long headerBytes = 0;
    curl_off_t bodyBytes = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes);
    const ConnectionFacts facts{.newConnection = connects > 0,
                                .tls13 = t.tls13,
                                .certificateSent = t.certificateSent,
                                .replyStarted = headerBytes > 0 || bodyBytes > 0};

    // A body without a length or chunks ends where the connection does. A server that closes
    // without TLS's close_notify then makes OpenSSL 3.2 and later report the end as a receive
    // error, which libcurl passes on (curl issue #17471), where OpenSSL 3.0 saw a clean end.
    // Such a body is judged by its size below (and by its digest later), like one that ended
    // cleanly: a truncation shows as a size mismatch either way.
    if (result == CURLE_RECV_ERROR && t.request.kind == Kind::download && t.request.expectedSize &&
        reply.status == 200 && !t.lengthFramed)
        result = CURLE_OK;

    if (idleTimeout)
        reply.transferError = SystemError::url(urlError::timedOut);
    else if (t.sizeMismatch)
        reply.transferError = AppError::sizeMismatch();
    else if (t.bodyTooLarge)
        reply.transferError = SystemError::url(urlError::dataLengthExceedsMaximum);
    else if (t.writeErrno != 0)
        reply.transferError = SystemError::url(urlError::cannotWriteToFile);
    else if (result != CURLE_OK)
        reply.transferError = curlTransferError(result, t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(result),
                                                verifyResult, facts);

    if (t.request.kind == Kind::download) {
        const bool bodyStatus = reply.status == 200 || (reply.status == 206 && t.offset > 0);
        // A body shorter than announced, or one that ended early without a length to tell.
        if (!reply.transferError && bodyStatus && t.request.expectedSize && t.received != *t.request.expectedSize)
            reply.transferError = AppError::sizeMismatch();
        const bool complete = !reply.transferError && bodyStatus;
        const bool closed = t.closeFile();
        if (!closed && complete)
            reply.transferError = SystemError::url(urlError::cannotWriteToFile);
        reply.fileWritten = complete && !reply.transferError;
        reply.rangeMismatch = t.rangeMismatch;
        if (reply.fileWritten) {
            if (t.digest) {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                if (EVP_DigestFinal_ex(t.digest.get(), digest, &length) == 1)
                    reply.bodySha256 = lowerHex(digest, length);
            }
            t.reportProgress(Clock::now(), true);
        } else if (const std::string validator = keptValidator(t);
                   t.request.resumable && closed && !t.sizeMismatch && t.written > 0 && !validator.empty()) {
            reply.keptBytes = t.written; // what the file holds is a start of the resource
            reply.validator = validator;
        } else {
            ::unlink(t.request.destination.c_str());
        }
    } else if (reply.status != 0) {
        reply.body = std::move(t.body);
    }
    deliver(std::move(t.request.completion), std::move(reply));
}

std::string CurlSession::keptValidator(const Transfer& t) {
    // The reply that wrote the bytes names them: a strong ETag, else its date. A 206 without
    // either goes on under the one that was sent; a weak ETag never identifies bytes.
    if (t.writingBody) {
        if (isHeaderValue(t.etag) && !t.etag.starts_with("W/"))
            return t.etag;
        if (isHeaderValue(t.lastModified))
            return t.lastModified;
        if (t.offset == 0)
            return {};
    }
    return t.offset > 0 && t.request.resume ? t.request.resume->validator : std::string();
}

void CurlSession::abandonAll() {
    VENDARO_ASSERT_ON(callbackQueue_);
    for (auto& [easy, transfer] : transfers_) {
        curl_multi_remove_handle(multi_.get(), easy);
        if (transfer->request.kind == Kind::download) {
            // A resumable download keeps what it has; the next run judges it.
            if (transfer->request.resumable && transfer->writingBody && transfer->fd >= 0) {
                transfer->closeFile();
                continue;
            }
            ::close(std::exchange(transfer->fd, -1));
            ::unlink(transfer->request.destination.c_str());
        }
    }
    transfers_.clear();
}

} // namespace vendaro
