#pragma once

// A real HTTPS server for network tests, on 127.0.0.1 (or ::1), with client-certificate
// checking, driven from the test.
//
// Usage:
//
//     #include "support/TestServer.h"    // link vendaro_test_network
//
//     TestServer server;                                 // requires a client certificate
//     server.putFile("backup/manifest.json", R"({...})");  // served at baseURL/backup/manifest.json
//     server.setRule("backup/manifest.json", {.status = 429});              // any time
//     server.setRule("backup/big.sql.gz", {.truncateAfter = 1000});          // full Content-Length
//
//     TempDir identities;
//     TestPki::instance().install(TestIdentity::valid, IdentityFormat::pem, identities.path(), "me.pem");
//     auto client = makeTestClient(server, {.identityFolder = identities.path()});
//     HttpReply reply = fetch(client->session(), client->baseURL().appending("backup").appending("manifest.json"));
//     EXPECT_EQ(server.requests().size(), 1u);
//
// makeTestClient builds the production HTTPClient (two CurlSessions and the identity store)
// with the test PKI's root trusted and short timeouts. Services under test take it as their
// HTTPClient; completions arrive on the sessions' own queues, as in the program.
// fetch/postAndWait/downloadAndWait block the test thread until the completion has run.
//
// Rules (per URL path below the base URL, or "*" for every path) are written to a file the
// server re-reads on every request, so a rule set between two requests applies to the second.
// The request log is written before the server replies: once a completion has run, the
// request is in requests().

#include "net/HTTPClient.h"
#include "net/HttpSession.h"
#include "net/Url.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vendaro::test {

// Misbehaviour for one URL path. Fields left empty keep the normal reply: 200 with the file
// below the docroot, 404 when there is none.
struct Rule {
    std::optional<int> status;       // reply with this status (body empty unless given)
    std::optional<std::string> body; // reply with these bytes instead of the file
    std::map<std::string, std::string> headers;
    std::chrono::milliseconds delay{0};        // wait before sending the headers
    std::optional<std::int64_t> stallAfter;    // send that many body bytes, then nothing, connection open
    std::optional<std::int64_t> truncateAfter; // send that many body bytes with the full length, then close
    std::optional<std::int64_t> contentLength; // declare this length instead of the real one, close after
    bool chunked = false;                      // no Content-Length, chunked encoding
    std::optional<std::int64_t> chunkSize;     // with chunkDelay: a slow body,
    std::chrono::milliseconds chunkDelay{0};   //   chunkSize bytes every chunkDelay
    bool drop = false;                         // close the connection without any reply
    std::optional<int> times;                  // apply to the next N requests only
};

struct RequestRecord {
    std::string method; // "GET", "POST"
    std::string path;   // decoded URL path, with its leading "/"
    int connection = 0; // the server's number for the TLS connection it came on
    bool clientCertificate = false;
    std::string clientName; // subject common name of the client certificate
};

struct ConnectionRecord {
    int id = 0;
    bool handshakeOK = false;
    std::string error; // the server's reason when the handshake failed
    bool clientCertificate = false;
    std::string clientName;
};

class TestServer {
public:
    enum class ClientCertificates { required, optional, none };
    enum class ServerCertificate {
        trusted,   // localhost / 127.0.0.1 / ::1 from the root the test clients trust
        untrusted, // localhost from a root nobody trusts
        wrongHost, // "other.invalid" from the trusted root
    };
    struct Options {
        ClientCertificates clientCertificates = ClientCertificates::required;
        ServerCertificate serverCertificate = ServerCertificate::trusted;
        bool ipv6 = false;      // listen on ::1 instead of 127.0.0.1
        bool tls12Only = false; // offer TLS 1.2 at most
    };

    TestServer() : TestServer(Options{}) {}
    explicit TestServer(Options options);
    ~TestServer(); // kills the server and reaps it

    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // "https://127.0.0.1:<port>" or "https://[::1]:<port>".
    Url baseURL() const;
    std::uint16_t port() const { return port_; }
    const std::filesystem::path& docroot() const { return docroot_; }

    // Writes a file below the docroot (relative path, "/"-separated), creating folders.
    std::filesystem::path putFile(const std::string& relativePath, const std::string& contents) const;

    // path: below the base URL ("backup/manifest.json", a leading "/" is fine) or "*".
    void setRule(const std::string& path, const Rule& rule);
    void clearRule(const std::string& path);
    void clearRules();

    std::vector<RequestRecord> requests() const;
    std::vector<ConnectionRecord> connections() const;

    // Stops the server now (the port is then refused), e.g. for "nothing listens" tests.
    void stop();

private:
    void writeRules() const;

    TempDir root_;
    std::filesystem::path docroot_;
    std::filesystem::path control_;
    std::string host_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    std::map<std::string, std::string> rules_; // path -> rule as JSON text
    int nextRuleId_ = 1;
};

struct TestClientOptions {
    // The identity store the client reads before every transfer. Empty (and no identity
    // below): the client has no identity at all; never the user's own store.
    std::filesystem::path identityFolder;
    // Present exactly this identity instead of asking a folder.
    std::optional<ClientIdentity> identity;
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds longRequestTimeout{std::chrono::seconds(10)};
    // Trust the test PKI's server root next to the system's roots.
    bool trustTestRoot = true;
};

// The production HTTPClient aimed at the test server.
std::unique_ptr<HTTPClient> makeTestClient(const TestServer& server, TestClientOptions options = {});

// Run one request and wait for its completion (at most a few minutes; then a failed reply
// with status 0 and transferError cancelled).
HttpReply fetch(HttpSession& session, const Url& url);
HttpReply postAndWait(HttpSession& session, const Url& url);
HttpReply downloadAndWait(HttpSession& session, const Url& url, const std::filesystem::path& destination,
                          std::vector<TransferProgress>* progress = nullptr);

} // namespace vendaro::test
