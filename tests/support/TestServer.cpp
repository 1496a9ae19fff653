/*
 * Runs a Python HTTPS server as a child process and drives it through files: a docroot for
 * content, a control folder with rules.json that the test rewrites whole, and a requests.log of
 * JSON lines that the server appends and the test parses. The constructor picks a server
 * certificate from TestPki, starts the child with pipes on its stdin and stdout, and reads a
 * single "PORT n" line before returning; stop() ends and reaps the child and is called on every
 * failure path and from the destructor. The free functions build a client aimed at the server and
 * turn asynchronous completions into blocking calls for tests.
 */
#include "support/TestServer.h"

#include "base/Base64.h"
#include "platform/HttpClientFactory.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef VENDARO_TEST_SERVER_SCRIPT
#error "VENDARO_TEST_SERVER_SCRIPT must name tests/support/test_server.py"
#endif

namespace vendaro::test {

namespace {

using namespace std::chrono_literals;

// How long a test waits for the server to come up or for a completion before giving up.
constexpr int kStartTimeoutMs = 30'000;
// Upper bound on any single fetch, post or download a test waits for.
constexpr auto kCompletionTimeout = 300s;

// execv does not search PATH, so the interpreter is resolved here. An empty PATH entry means the
// current folder, a missing PATH falls back to /usr/bin:/bin, and the first executable match wins.
std::string findInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    throw std::runtime_error(program + " not found in PATH");
}

// Reads one line from fd, waiting at most kStartTimeoutMs in all.
std::string readLine(int fd) {
    // Reads one byte at a time so nothing past the newline is consumed. On timeout, end of file or
    // a read error it returns the partial text, which lacks the newline; the caller's "PORT "
    // check then reports it.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (line.empty() || line.back() != '\n') {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        // The remaining time is clamped at zero, so once the deadline has passed, poll returns 0
        // at once and the loop ends.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.push_back(c);
    }
    return line;
}

// Keeps "*" and paths that already start with a slash; "a/b" becomes "/a/b" and "" becomes "/", so
// rule keys and log comparisons use one form.
std::string normalizedPath(const std::string& path) {
    if (path == "*" || (!path.empty() && path.front() == '/'))
        return path;
    return "/" + path;
}

// Rereads the whole log each call. Lines that do not parse, such as a line the server is still
// writing, yield a discarded value that is not an object and are skipped, as are records of other
// types.
std::vector<nlohmann::json> readLog(const std::filesystem::path& file, const char* type) {
    std::vector<nlohmann::json> records;
    std::istringstream lines(readFile(file));
    std::string line;
    while (std::getline(lines, line)) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record.value("type", "") == type)
            records.push_back(std::move(record));
    }
    return records;
}

// Missing keys and non-string values both give an empty string, so log fields never throw.
std::string stringOr(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The promise is shared with the callback so a completion that arrives after the timeout still has
// a live promise to set. A timeout becomes a cancelled reply instead of blocking the test.
template <class Start> HttpReply waitForReply(Start start) {
    auto promise = std::make_shared<std::promise<HttpReply>>();
    auto future = promise->get_future();
    start([promise](HttpReply reply) { promise->set_value(std::move(reply)); });
    if (future.wait_for(kCompletionTimeout) != std::future_status::ready)
        return HttpReply{SystemError::url(urlError::cancelled), 0, std::nullopt, false};
    return future.get();
}

} // namespace

TestServer::TestServer(Options options)
    : docroot_(root_ / "docroot"), control_(root_ / "control"), host_(options.ipv6 ? "::1" : "127.0.0.1") {
    const auto& pki = TestPki::instance();
    std::filesystem::create_directories(docroot_);
    std::filesystem::create_directories(control_);

    std::filesystem::path cert = pki.serverCertificate();
    std::filesystem::path key = pki.serverKey();
    // The default is the trusted localhost certificate; the other two options swap in the matching
    // key as well.
    if (options.serverCertificate == ServerCertificate::untrusted) {
        cert = pki.untrustedCertificate();
        key = pki.untrustedKey();
    } else if (options.serverCertificate == ServerCertificate::wrongHost) {
        cert = pki.wrongHostCertificate();
        key = pki.wrongHostKey();
    }
    const char* clientMode = options.clientCertificates == ClientCertificates::required   ? "required"
                             : options.clientCertificates == ClientCertificates::optional ? "optional"
                                                                                          : "none";
    std::vector<std::string> args = {findInPath("python3"),
                                     VENDARO_TEST_SERVER_SCRIPT,
                                     "--host",
                                     host_,
                                     "--cert",
                                     cert.string(),
                                     "--key",
                                     key.string(),
                                     "--client-ca",
                                     pki.clientCA().string(),
                                     "--client-certs",
                                     clientMode,
                                     "--docroot",
                                     docroot_.string(),
                                     "--control",
                                     control_.string()};
    if (options.tls12Only)
        args.emplace_back("--tls12");
    if (options.resetRefusedHandshake)
        args.emplace_back("--reset-refused");
    // The pointers refer into args, which stays alive until execv; the array ends with the null
    // pointer execv requires.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int toServer[2];
    int fromServer[2];
    // O_CLOEXEC keeps these pipe ends out of any other exec'd child; the copies dup2 makes onto
    // stdin and stdout lack the flag and so survive the exec.
    if (::pipe2(toServer, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(fromServer, O_CLOEXEC) != 0) {
        ::close(toServer[0]);
        ::close(toServer[1]);
        throw std::runtime_error("pipe failed");
    }
    // Recorded before fork so the child can detect that the parent died before PR_SET_PDEATHSIG
    // took effect and exit with 126.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec: the test process has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(126);
        ::dup2(toServer[0], STDIN_FILENO);
        ::dup2(fromServer[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toServer[0]);
    ::close(fromServer[1]);
    // Stored before the fork result is checked so stop() closes it on every path.
    stdinFd_ = toServer[1]; // the server ends when this closes, even if we die without cleanup
    // With no child, stop() only closes the write end; pid_ is negative, so nothing is killed or
    // waited for.
    if (pid_ < 0) {
        ::close(fromServer[0]);
        stop();
        throw std::runtime_error("fork failed");
    }
    // Blocks for up to kStartTimeoutMs until the server prints its port; the read end is closed
    // afterwards since only this line is used.
    const std::string line = readLine(fromServer[0]);
    ::close(fromServer[0]);
    if (line.rfind("PORT ", 0) != 0) {
        stop();
        throw std::runtime_error("the test server did not start (" + line + ")");
    }
    // For "PORT 4433\n" the substring is "4433\n", and stoi stops at the newline, giving 4433.
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

TestServer::~TestServer() {
    stop();
}

// Can be called more than once: both handles are reset, so a second call does nothing. waitpid is
// retried on EINTR so the child is always reaped.
void TestServer::stop() {
    if (stdinFd_ >= 0)
        ::close(std::exchange(stdinFd_, -1));
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

Url TestServer::baseURL() const {
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return Url("https://" + host + ":" + std::to_string(port_));
}

std::filesystem::path TestServer::putFile(const std::string& relativePath, const std::string& contents) const {
    const auto path = docroot_ / relativePath;
    writeFile(path, contents);
    return path;
}

// Each rule carries an id that increases per server object, so setting the same path twice gives
// two different ids. Only the options that are set are written; delays are divided by 1000, so
// 1500 becomes 1.5. A later rule for the same normalised path replaces the earlier one.
void TestServer::setRule(const std::string& path, const Rule& rule) {
    nlohmann::json json = nlohmann::json::object();
    json["id"] = nextRuleId_++;
    if (rule.status)
        json["status"] = *rule.status;
    if (rule.body)
        json["bodyBase64"] = base64Encode(std::vector<std::uint8_t>(rule.body->begin(), rule.body->end()));
    if (!rule.headers.empty())
        json["headers"] = rule.headers;
    if (rule.delay.count() > 0)
        json["delay"] = static_cast<double>(rule.delay.count()) / 1000.0;
    if (rule.stallAfter)
        json["stallAfter"] = *rule.stallAfter;
    if (rule.truncateAfter)
        json["truncateAfter"] = *rule.truncateAfter;
    if (rule.contentLength)
        json["contentLength"] = *rule.contentLength;
    if (rule.chunked)
        json["chunked"] = true;
    if (rule.closeDelimited)
        json["closeDelimited"] = true;
    if (rule.generated)
        json["generated"] = *rule.generated;
    if (rule.chunkSize)
        json["chunkSize"] = *rule.chunkSize;
    if (rule.chunkDelay.count() > 0)
        json["chunkDelay"] = static_cast<double>(rule.chunkDelay.count()) / 1000.0;
    if (rule.drop)
        json["drop"] = true;
    if (rule.reset)
        json["reset"] = true;
    if (rule.times)
        json["times"] = *rule.times;
    if (rule.cutAt)
        json["cutAt"] = *rule.cutAt;
    if (rule.ignoreRange)
        json["ignoreRange"] = true;
    if (rule.contentRange)
        json["contentRange"] = *rule.contentRange;
    if (rule.etag)
        json["etag"] = *rule.etag;
    if (rule.lastModified)
        json["lastModified"] = *rule.lastModified;
    // Stored as serialised text and reparsed in writeRules, which always writes every rule
    // together.
    rules_[normalizedPath(path)] = json.dump();
    writeRules();
}

void TestServer::clearRule(const std::string& path) {
    rules_.erase(normalizedPath(path));
    writeRules();
}

void TestServer::clearRules() {
    rules_.clear();
    writeRules();
}

// Rebuilds the complete rules object each time. The replace handler swaps invalid UTF-8 in strings
// for U+FFFD instead of throwing during dump.
void TestServer::writeRules() const {
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [path, rule] : rules_)
        all[path] = nlohmann::json::parse(rule);
    // Replaced in one step: the server never reads half a file.
    const auto temporary = control_ / "rules.json.tmp";
    writeFile(temporary, all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // The temporary file sits in the same folder, so rename swaps rules.json in a single step.
    std::filesystem::rename(temporary, control_ / "rules.json");
}

// Fields missing from a record take defaults: empty strings, connection 0 and no client
// certificate.
std::vector<RequestRecord> TestServer::requests() const {
    std::vector<RequestRecord> records;
    for (const auto& record : readLog(control_ / "requests.log", "request")) {
        RequestRecord request;
        request.method = stringOr(record, "method");
        request.path = stringOr(record, "path");
        request.connection = record.value("connection", 0);
        request.clientCertificate = record.value("clientCert", false);
        request.clientName = stringOr(record, "clientName");
        request.range = stringOr(record, "range");
        request.ifRange = stringOr(record, "ifRange");
        records.push_back(std::move(request));
    }
    return records;
}

// Reads connection records from the same log as the request records, filtered by their type.
std::vector<ConnectionRecord> TestServer::connections() const {
    std::vector<ConnectionRecord> records;
    for (const auto& record : readLog(control_ / "requests.log", "connection")) {
        ConnectionRecord connection;
        connection.id = record.value("id", 0);
        connection.handshakeOK = record.value("ok", false);
        connection.error = stringOr(record, "error");
        connection.clientCertificate = record.value("clientCert", false);
        connection.clientName = stringOr(record, "clientName");
        records.push_back(std::move(connection));
    }
    return records;
}

// Polls up to 3000 times at 10 ms, about 30 seconds, and returns the earliest reply record logged
// for the path, or nullopt if none appears.
std::optional<ReplyRecord> TestServer::waitForReply(const std::string& path) const {
    const std::string wanted = normalizedPath(path);
    for (int i = 0; i < 3000; ++i) {
        for (const auto& record : readLog(control_ / "requests.log", "reply")) {
            if (stringOr(record, "path") == wanted)
                return ReplyRecord{wanted, record.value("bodyBytes", std::int64_t{0}), record.value("complete", false)};
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

std::unique_ptr<HTTPClient> makeTestClient(const TestServer& server, TestClientOptions options) {
    HttpClientOptions clientOptions;
    clientOptions.baseURL = server.baseURL();
    if (options.trustTestRoot)
        clientOptions.extraTrustAnchorPem = readFile(TestPki::instance().serverRoot());
    // An explicit identity takes precedence over a folder; with neither, the lookup reports
    // noIdentity, so the client never falls back to another store.
    if (options.identity || options.identityFolder.empty()) {
        // Never the user's own store: no folder given means no identity.
        clientOptions.identityLookup = [identity = options.identity]() -> Result<ClientIdentity> {
            if (identity)
                return *identity;
            return AppError::noIdentity();
        };
    } else {
        clientOptions.identityFolder = options.identityFolder;
    }
    clientOptions.log = options.log;
    clientOptions.requestTimeout = options.requestTimeout;
    clientOptions.longRequestTimeout = options.longRequestTimeout;
    return makeHttpClient(std::move(clientOptions));
}

// Blocks until the reply arrives or kCompletionTimeout passes.
HttpReply fetch(HttpSession& session, const Url& url) {
    return waitForReply([&](HttpCompletion done) { session.get(url, std::move(done)); });
}

HttpReply postAndWait(HttpSession& session, const Url& url) {
    return waitForReply([&](HttpCompletion done) { session.post(url, std::move(done)); });
}

// Each progress callback is appended to the caller's vector when one is given; the handler and
// completion are moved into a single download call.
HttpReply downloadAndWait(HttpSession& session, const Url& url, const std::filesystem::path& destination,
                          std::optional<std::int64_t> expectedSize, std::vector<TransferProgress>* progress,
                          BodyDigest digest) {
    ProgressHandler handler;
    if (progress)
        handler = [progress](TransferProgress value) { progress->push_back(value); };
    return waitForReply([&](HttpCompletion done) {
        session.download(url, destination, expectedSize, std::move(done), std::move(handler), digest);
    });
}

} // namespace vendaro::test
