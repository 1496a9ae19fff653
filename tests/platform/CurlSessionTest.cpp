#include "platform/CurlSession.h"

#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestPki.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <set>
#include <sys/stat.h>

namespace vendaro {
namespace {

using namespace std::chrono_literals;
using test::IdentityFormat;
using test::Rule;
using test::TempDir;
using test::TestClientOptions;
using test::TestIdentity;
using test::TestPki;
using test::TestServer;

constexpr std::size_t kMiB = 1024 * 1024;

std::optional<std::int64_t> errorCode(const HttpReply& reply) {
    if (!reply.transferError)
        return std::nullopt;
    const auto* error = std::get_if<SystemError>(&*reply.transferError);
    if (!error) {
        ADD_FAILURE() << debugDescription(*reply.transferError);
        return std::nullopt;
    }
    EXPECT_EQ(error->domain, SystemError::urlDomain);
    return error->code;
}

std::string describe(const HttpReply& reply) {
    return reply.transferError ? debugDescription(*reply.transferError) : "no transfer error";
}

class CurlSessionTest : public ::testing::Test {
protected:
    // A client presenting the valid identity from a real identity folder.
    std::unique_ptr<HTTPClient> clientFor(const TestServer& server, std::chrono::milliseconds timeout = 10s) {
        TestPki::instance().install(TestIdentity::valid, IdentityFormat::pem, identities(), "client.pem");
        TestClientOptions options;
        options.identityFolder = identities();
        options.requestTimeout = timeout;
        options.longRequestTimeout = timeout;
        return test::makeTestClient(server, options);
    }

    std::filesystem::path identities() const { return files / "identities"; }

    TempDir files;
};

TEST_F(CurlSessionTest, GetAndPostReturnStatusAndBody) {
    TestServer server;
    server.putFile("backup/manifest.json", R"({"file":"x"})");
    server.putFile("reports/generate", "generated");
    auto client = clientFor(server);
    const Url base = client->baseURL();

    const HttpReply found = test::fetch(client->session(), base.appending("backup").appending("manifest.json"));
    EXPECT_FALSE(found.transferError);
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, R"({"file":"x"})");

    const HttpReply missing = test::fetch(client->session(), base.appending("backup").appending("none.json"));
    EXPECT_FALSE(missing.transferError);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found\n");

    const HttpReply generated =
        test::postAndWait(client->longSession(), base.appending("reports").appending("generate"));
    EXPECT_FALSE(generated.transferError);
    EXPECT_EQ(generated.status, 200);
    EXPECT_EQ(generated.body, "generated");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/backup/manifest.json");
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].path, "/reports/generate");
    EXPECT_TRUE(requests[0].clientCertificate);
}

// Any status is a reply, not a transfer error; its body comes along.
TEST_F(CurlSessionTest, ErrorStatusesArriveWithTheirBody) {
    TestServer server;
    server.putFile("backup/manifest.json", "{}");
    server.setRule("backup/manifest.json", {.status = 429, .body = "<html>Slow down</html>", .times = 1});
    auto client = clientFor(server);
    const Url url = client->baseURL().appending("backup").appending("manifest.json");

    const HttpReply limited = test::fetch(client->session(), url);
    EXPECT_FALSE(limited.transferError);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, "<html>Slow down</html>");

    const HttpReply next = test::fetch(client->session(), url);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "{}");
}

TEST_F(CurlSessionTest, CompletionsRunOnTheSessionsOwnQueue) {
    TestServer server;
    server.putFile("a", "a");
    auto client = clientFor(server);
    std::promise<std::pair<bool, bool>> onQueue;
    client->session().get(client->baseURL().appending("a"), [&](HttpReply) {
        onQueue.set_value(
            {client->session().callbackQueue().isCurrent(), client->longSession().callbackQueue().isCurrent()});
    });
    const auto [session, longSession] = onQueue.get_future().get();
    EXPECT_TRUE(session);
    EXPECT_FALSE(longSession);
}

// Catches a connection (and a TLS handshake) per request.
TEST_F(CurlSessionTest, RequestsReuseOneConnection) {
    TestServer server;
    server.putFile("a", std::string(100'000, 'a'));
    auto client = clientFor(server);
    TempDir downloads;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(test::fetch(client->session(), client->baseURL().appending("a")).status, 200);
        ASSERT_TRUE(
            test::downloadAndWait(client->session(), client->baseURL().appending("a"), downloads / "a").fileWritten);
    }
    ASSERT_EQ(test::fetch(client->session(), client->baseURL().appending("missing")).status, 404);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 21u);
    std::set<int> used;
    for (const auto& request : requests)
        used.insert(request.connection);
    EXPECT_EQ(used.size(), 1u);
    EXPECT_EQ(server.connections().size(), 1u);
}

// A slow reply must not hold up the requests behind it.
TEST_F(CurlSessionTest, TransfersOverlap) {
    TestServer server;
    server.putFile("slow", "slow");
    server.putFile("fast", "fast");
    server.setRule("slow", {.delay = 3s});
    auto client = clientFor(server);

    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> bothDone;
    auto record = [&](std::string name) {
        return [&, name](HttpReply reply) {
            EXPECT_EQ(reply.body, name);
            std::lock_guard lock(mutex);
            order.push_back(name);
            if (order.size() == 2)
                bothDone.set_value();
        };
    };
    client->session().get(client->baseURL().appending("slow"), record("slow"));
    client->session().get(client->baseURL().appending("fast"), record("fast"));
    bothDone.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

// The identity comes from the store before each transfer: the one valid longest is shown.
TEST_F(CurlSessionTest, PresentsTheIdentityChosenFromTheStore) {
    TestServer server;
    server.putFile("a", "a");
    const auto& pki = TestPki::instance();
    pki.install(TestIdentity::valid, IdentityFormat::pem, identities(), "a.pem");
    pki.install(TestIdentity::validLonger, IdentityFormat::p12, identities(), "b.p12");
    pki.install(TestIdentity::expired, IdentityFormat::pem, identities(), "c.pem");
    TestClientOptions options;
    options.identityFolder = identities();
    auto client = test::makeTestClient(server, options);

    EXPECT_EQ(test::fetch(client->session(), client->baseURL().appending("a")).status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].clientName, TestPki::commonName(TestIdentity::validLonger));
    const auto identity = client->clientIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity.value().name, "b.p12");
}

struct ClientCertificateCase {
    const char* name;
    bool tls12;
    std::optional<TestIdentity> identity;
    std::set<std::int64_t> expected;
};

// The server refuses the handshake: a URL error the messages know, and no request reaches it.
TEST_F(CurlSessionTest, ServerRejectingTheClientCertificateGivesClientCertificateErrors) {
    const ClientCertificateCase cases[] = {
        // TLS 1.3 servers may word a missing certificate either way.
        {"none, TLS 1.3",
         false,
         std::nullopt,
         {urlError::clientCertificateRequired, urlError::clientCertificateRejected}},
        {"none, TLS 1.2", true, std::nullopt, {urlError::clientCertificateRequired}},
        {"expired, TLS 1.3", false, TestIdentity::expired, {urlError::clientCertificateRejected}},
        {"expired, TLS 1.2", true, TestIdentity::expired, {urlError::clientCertificateRejected}},
        {"foreign CA, TLS 1.3", false, TestIdentity::foreignCA, {urlError::clientCertificateRejected}},
        {"foreign CA, TLS 1.2", true, TestIdentity::foreignCA, {urlError::clientCertificateRejected}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server({.tls12Only = c.tls12});
        server.putFile("a", "a");
        TestClientOptions options;
        if (c.identity)
            options.identity = TestPki::instance().identity(*c.identity);
        auto client = test::makeTestClient(server, options);

        const HttpReply reply = test::fetch(client->session(), client->baseURL().appending("a"));
        ASSERT_TRUE(reply.transferError);
        EXPECT_TRUE(c.expected.count(*errorCode(reply))) << describe(reply);
        EXPECT_EQ(reply.status, 0);
        EXPECT_FALSE(reply.body);
        EXPECT_TRUE(server.requests().empty());
    }
}

// A server that refuses our certificate and resets the connection, as nginx with OpenSSL 3.2 and
// later may under TLS 1.3, so that the alert is lost: still a refused certificate.
TEST_F(CurlSessionTest, RefusedCertificateEndedWithAResetStaysACertificateError) {
    for (const TestIdentity identity : {TestIdentity::expired, TestIdentity::foreignCA}) {
        SCOPED_TRACE(static_cast<int>(identity));
        TestServer server({.resetRefusedHandshake = true});
        server.putFile("a", "a");
        auto client = test::makeTestClient(server, {.identity = TestPki::instance().identity(identity)});

        const HttpReply reply = test::fetch(client->session(), client->baseURL().appending("a"));
        EXPECT_EQ(errorCode(reply), urlError::clientCertificateRejected) << describe(reply);
        EXPECT_TRUE(server.requests().empty());
    }
}

// The same reset where no refusal can be behind it is a lost connection: after a byte of the
// reply, under TLS 1.2 (which refuses in the handshake), or where the server never asked for a
// certificate. (A kept connection that dies before the reply libcurl retries on a new one.)
TEST_F(CurlSessionTest, ResetsAnywhereElseAreLostConnections) {
    struct Case {
        const char* name;
        TestServer::Options server;
        Rule rule;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"TLS 1.3, certificate sent, before the reply", {}, {.reset = true}, urlError::clientCertificateRejected},
        {"mid-body", {}, {.truncateAfter = 5000, .reset = true}, urlError::networkConnectionLost},
        {"TLS 1.2", {.tls12Only = true}, {.reset = true}, urlError::networkConnectionLost},
        {"no certificate asked for",
         {.clientCertificates = TestServer::ClientCertificates::none},
         {.reset = true},
         urlError::networkConnectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.server);
        server.putFile("a", std::string(10'000, 'a'));
        auto client = clientFor(server);
        server.setRule("a", c.rule);

        const HttpReply reply = test::fetch(client->session(), client->baseURL().appending("a"));
        EXPECT_EQ(errorCode(reply), c.expected) << describe(reply);
        // The request got through each time: the handshake itself went well.
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests().back().path, "/a");
    }
}

TEST_F(CurlSessionTest, ServerNotPassingVerificationGivesServerCertificateUntrusted) {
    struct Case {
        const char* name;
        TestServer::ServerCertificate certificate;
        bool trustTestRoot;
    };
    const Case cases[] = {
        {"root nobody trusts", TestServer::ServerCertificate::untrusted, true},
        {"wrong host name", TestServer::ServerCertificate::wrongHost, true},
        {"system roots only", TestServer::ServerCertificate::trusted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(
            {.clientCertificates = TestServer::ClientCertificates::optional, .serverCertificate = c.certificate});
        server.putFile("a", "a");
        TestClientOptions options;
        options.identity = TestPki::instance().identity(TestIdentity::valid);
        options.trustTestRoot = c.trustTestRoot;
        auto client = test::makeTestClient(server, options);

        const HttpReply reply = test::fetch(client->session(), client->baseURL().appending("a"));
        EXPECT_EQ(errorCode(reply), urlError::serverCertificateUntrusted);
        EXPECT_TRUE(server.requests().empty());
    }
}

// A server whose certificate names another host must not learn who we are: the name is checked
// inside the handshake, before the certificate request is answered, for names and addresses
// alike and under TLS 1.2 and 1.3. The right host still gets the certificate.
TEST_F(CurlSessionTest, ClientCertificateGoesOnlyToTheNamedHost) {
    struct Case {
        const char* name;
        TestServer::ServerCertificate certificate;
        bool byName; // https://localhost:port instead of https://127.0.0.1:port
        bool tls12;
        bool presented;
    };
    const Case cases[] = {
        {"wrong host, address, TLS 1.3", TestServer::ServerCertificate::wrongHost, false, false, false},
        {"wrong host, address, TLS 1.2", TestServer::ServerCertificate::wrongHost, false, true, false},
        {"wrong host, name, TLS 1.3", TestServer::ServerCertificate::wrongHost, true, false, false},
        {"wrong host, name, TLS 1.2", TestServer::ServerCertificate::wrongHost, true, true, false},
        {"right host, name", TestServer::ServerCertificate::trusted, true, false, true},
        {"right host, address", TestServer::ServerCertificate::trusted, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server({.clientCertificates = TestServer::ClientCertificates::optional,
                           .serverCertificate = c.certificate,
                           .tls12Only = c.tls12});
        server.putFile("a", "a");
        TestClientOptions options;
        options.identity = TestPki::instance().identity(TestIdentity::valid);
        auto client = test::makeTestClient(server, options);
        const Url url(std::string("https://") + (c.byName ? "localhost" : "127.0.0.1") + ":" +
                      std::to_string(server.port()) + "/a");

        const HttpReply reply = test::fetch(client->session(), url);
        // The server notes a failed handshake once it has noticed, which may be after the
        // client's completion (on a loaded machine well after it).
        auto connections = server.connections();
        for (int i = 0; i < 3000 && connections.empty(); ++i) {
            std::this_thread::sleep_for(10ms);
            connections = server.connections();
        }
        ASSERT_FALSE(connections.empty());
        if (c.presented) {
            EXPECT_FALSE(reply.transferError) << describe(reply);
            EXPECT_TRUE(connections[0].clientCertificate);
            continue;
        }
        EXPECT_EQ(errorCode(reply), urlError::serverCertificateUntrusted);
        EXPECT_TRUE(server.requests().empty());
        for (const auto& connection : connections) {
            EXPECT_FALSE(connection.clientCertificate) << connection.id;
            EXPECT_TRUE(connection.clientName.empty()) << connection.clientName;
        }
    }
}

// The system's roots are looked up in a hashed directory, one certificate as the chain needs it.
TEST_F(CurlSessionTest, SystemRootsComeFromTheTrustDirectory) {
    TestServer server({.clientCertificates = TestServer::ClientCertificates::optional});
    server.putFile("a", "a");
    const auto withRoot = files / "with-root";
    const auto empty = files / "empty";
    std::filesystem::create_directories(withRoot);
    std::filesystem::create_directories(empty);
    {
        const std::string pem = test::readFile(TestPki::instance().serverRoot());
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> root(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                         &X509_free);
        ASSERT_TRUE(root);
        char name[16];
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(root.get()));
        std::filesystem::copy_file(TestPki::instance().serverRoot(), withRoot / name);
    }
    struct Case {
        const char* name;
        std::filesystem::path directory;
        std::optional<std::int64_t> error;
    };
    const Case cases[] = {
        {"root in the directory", withRoot, std::nullopt},
        {"root not in the directory", empty, urlError::serverCertificateUntrusted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CurlSessionOptions options;
        options.label = "trust";
        options.systemTrustDirectory = c.directory;
        CurlSession session(options);
        const HttpReply reply = test::fetch(session, server.baseURL().appending("a"));
        EXPECT_EQ(errorCode(reply), c.error);
        EXPECT_EQ(reply.body, c.error ? std::nullopt : std::optional<std::string>("a"));
    }
}

TEST_F(CurlSessionTest, ServerWithoutClientCertificateRequestWorksWithoutIdentity) {
    TestServer server({.clientCertificates = TestServer::ClientCertificates::none});
    server.putFile("a", "a");
    auto client = test::makeTestClient(server);
    const HttpReply reply = test::fetch(client->session(), client->baseURL().appending("a"));
    EXPECT_FALSE(reply.transferError);
    EXPECT_EQ(reply.body, "a");
}

TEST_F(CurlSessionTest, NothingListeningGivesCannotConnect) {
    TestServer server;
    auto client = clientFor(server);
    server.stop();
    const HttpReply reply = test::fetch(client->session(), client->baseURL().appending("a"));
    EXPECT_EQ(errorCode(reply), urlError::cannotConnectToHost);
    EXPECT_EQ(reply.status, 0);
    EXPECT_FALSE(reply.body);
}

TEST_F(CurlSessionTest, PlainHttpIsRefusedBeforeConnecting) {
    TestServer server;
    auto client = clientFor(server);
    const HttpReply reply = test::fetch(client->session(), Url("http://127.0.0.1:" + std::to_string(server.port())));
    EXPECT_EQ(errorCode(reply), urlError::unsupportedURL);
    EXPECT_TRUE(server.connections().empty());
}

TEST_F(CurlSessionTest, RedirectsAreNotFollowed) {
    TestServer server;
    server.putFile("elsewhere", "elsewhere");
    server.setRule("a", {.status = 302, .headers = {{"Location", server.baseURL().appending("elsewhere").text()}}});
    auto client = clientFor(server);
    const HttpReply reply = test::fetch(client->session(), client->baseURL().appending("a"));
    EXPECT_FALSE(reply.transferError);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(server.requests().size(), 1u);
}

// Silence, not duration, ends a transfer: a slow body that keeps moving is fine.
TEST_F(CurlSessionTest, IdleTimeoutEndsSilentTransfers) {
    TestServer server;
    server.putFile("warm", "warm");
    server.putFile("late", "late");
    server.putFile("stalled", std::string(10'000, 's'));
    server.putFile("trickle", std::string(2000, 't'));
    // Wide margins, so that the test holds on a loaded machine under sanitizers: gaps of a
    // tenth of the timeout, silences far beyond it.
    server.setRule("trickle", {.chunkSize = 100, .chunkDelay = 300ms}); // 6 s in all
    server.setRule("late", {.delay = 8s});
    server.setRule("stalled", {.stallAfter = 100});
    auto client = clientFor(server, 3s);
    const Url base = client->baseURL();

    // The connection is set up first, so the trickle is measured on a warm connection.
    ASSERT_EQ(test::fetch(client->session(), base.appending("warm")).status, 200);
    const HttpReply trickle = test::fetch(client->session(), base.appending("trickle"));
    EXPECT_FALSE(trickle.transferError) << describe(trickle);
    EXPECT_EQ(trickle.body, std::string(2000, 't'));

    const HttpReply late = test::fetch(client->session(), base.appending("late"));
    EXPECT_EQ(errorCode(late), urlError::timedOut);

    const HttpReply stalled = test::fetch(client->session(), base.appending("stalled"));
    EXPECT_EQ(errorCode(stalled), urlError::timedOut);
    EXPECT_EQ(stalled.status, 200);
}

// A byte every few seconds never lets the idle timeout fire; the minimum rate ends it. The
// window is short here; in the program it is 1 KiB in 60 s.
TEST_F(CurlSessionTest, MinimumRateEndsATrickle) {
    TestServer server({.clientCertificates = TestServer::ClientCertificates::none});
    server.putFile("fast", std::string(100'000, 'f'));
    server.setRule("trickle", {.generated = 100, .chunkSize = 1, .chunkDelay = 2s});
    CurlSessionOptions options;
    options.label = "rate";
    options.extraTrustAnchorPem = test::readFile(TestPki::instance().serverRoot());
    options.requestTimeout = 30s; // never reached: a byte moves every 2 s
    options.minimumRateBytes = 40;
    options.minimumRateWindow = 4s;
    CurlSession session(options);
    TempDir downloads;

    const auto started = std::chrono::steady_clock::now();
    const HttpReply trickle =
        test::downloadAndWait(session, server.baseURL().appending("trickle"), downloads / "trickle", 100);
    EXPECT_EQ(errorCode(trickle), urlError::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    EXPECT_FALSE(std::filesystem::exists(downloads / "trickle"));

    // A transfer that moves does not notice the limit.
    const HttpReply fast = test::fetch(session, server.baseURL().appending("fast"));
    EXPECT_FALSE(fast.transferError) << describe(fast);
    EXPECT_EQ(fast.body->size(), 100'000u);
}

// Broken replies: a body cut short, a length that lies, a connection closed without a word.
TEST_F(CurlSessionTest, BrokenRepliesGiveConnectionLost) {
    TestServer server;
    server.putFile("a", std::string(10'000, 'a'));
    auto client = clientFor(server);
    const Rule rules[] = {{.truncateAfter = 5000}, {.contentLength = 20'000}, {.drop = true}};
    for (const auto& rule : rules) {
        server.setRule("a", rule);
        const HttpReply reply = test::fetch(client->session(), client->baseURL().appending("a"));
        EXPECT_EQ(errorCode(reply), urlError::networkConnectionLost);
    }
}

TEST_F(CurlSessionTest, BodiesIntoMemoryAreCappedAt16MiB) {
    TestServer server;
    server.putFile("exact", std::string(16 * kMiB, 'x'));
    server.putFile("over", std::string(16 * kMiB + 1, 'x'));
    auto client = clientFor(server);
    const Url base = client->baseURL();

    const HttpReply exact = test::fetch(client->session(), base.appending("exact"));
    EXPECT_FALSE(exact.transferError);
    EXPECT_EQ(exact.body->size(), 16 * kMiB);

    // Refused from the Content-Length, and without one, when the body grows past the cap.
    for (const bool chunked : {false, true}) {
        server.setRule("over", {.chunked = chunked});
        const HttpReply over = test::fetch(client->session(), base.appending("over"));
        EXPECT_EQ(errorCode(over), urlError::dataLengthExceedsMaximum) << "chunked " << chunked;
    }
}

class DownloadTest : public CurlSessionTest {
protected:
    void SetUp() override {
        server.putFile("backup/file.gz", content);
        client = clientFor(server);
    }

    HttpReply download(const std::filesystem::path& destination, std::vector<TransferProgress>* progress = nullptr) {
        return test::downloadAndWait(client->session(), client->baseURL().appending("backup").appending("file.gz"),
                                     destination, std::nullopt, progress);
    }

    const std::string content = std::string(3 * kMiB + 17, 'b');
    TestServer server;
    std::unique_ptr<HTTPClient> client;
    TempDir folder;
};

TEST_F(DownloadTest, A200ReplyReplacesTheFileAndReportsProgress) {
    test::writeFile(folder / "file", "old contents");
    std::vector<TransferProgress> progress;
    const ::mode_t previousMask = ::umask(022);
    const HttpReply reply = download(folder / "file", &progress);
    ::umask(previousMask);
    // Customers' data: owner-only, whatever the umask.
    EXPECT_EQ(std::filesystem::status(folder / "file").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(reply.transferError);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.fileWritten);
    EXPECT_FALSE(reply.body);
    EXPECT_EQ(test::readFile(folder / "file"), content);

    ASSERT_FALSE(progress.empty());
    const auto size = static_cast<std::int64_t>(content.size());
    EXPECT_EQ(progress.back().received, size);
    EXPECT_EQ(progress.back().expected, size);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1].received, progress[i].received);
}

// The digest taken while writing is the digest of the file as it lies on disk: bodies that
// come whole, in chunks, or in pieces larger than the write buffer (a direct write) alike. Not
// asked for, or no file written, and there is none. The test server offers no HTTP/2.
TEST_F(DownloadTest, TheBodysDigestIsTakenWhileItIsWritten) {
    struct Case {
        const char* name;
        std::string body;
        Rule rule;
    };
    const std::string small = "Reihe;Platz\n1;1\n";
    const Case cases[] = {
        {"small", small, {.body = small}},
        {"chunked", small, {.body = small, .chunked = true}},
        {"larger than the write buffer", content, {}},
        {"empty", "", {.body = ""}},
    };
    const Url url = client->baseURL().appending("backup").appending("file.gz");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setRule("backup/file.gz", c.rule);
        const HttpReply reply =
            test::downloadAndWait(client->session(), url, folder / "file", static_cast<std::int64_t>(c.body.size()),
                                  nullptr, BodyDigest::sha256);
        ASSERT_TRUE(reply.fileWritten);
        EXPECT_FALSE(reply.multiplexed);
        EXPECT_EQ(test::readFile(folder / "file"), c.body);
        EXPECT_EQ(reply.bodySha256, test::sha256Of(c.body));
    }
    server.clearRules();
    EXPECT_EQ(download(folder / "file").bodySha256, "") << "not asked for";
    server.setRule("backup/file.gz", {.status = 404});
    const HttpReply failed =
        test::downloadAndWait(client->session(), url, folder / "file", std::nullopt, nullptr, BodyDigest::sha256);
    EXPECT_FALSE(failed.fileWritten);
    EXPECT_EQ(failed.bodySha256, "");
}

// Whatever the reason the reply is not a complete 200, nothing is left at the destination,
// not even what was there before.
TEST_F(DownloadTest, AnythingButACompleteReplyLeavesNothing) {
    struct Case {
        const char* name;
        Rule rule;
        std::int64_t status;
        std::optional<std::int64_t> error;
    };
    const Case cases[] = {
        {"404", {.status = 404}, 404, std::nullopt},
        {"429 with a page", {.status = 429, .body = "<html>Too many</html>"}, 429, std::nullopt},
        {"truncated", {.truncateAfter = 1000}, 200, urlError::networkConnectionLost},
        {"content length too large", {.contentLength = 4 * kMiB}, 200, urlError::networkConnectionLost},
        {"dropped", {.drop = true}, 0, urlError::networkConnectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setRule("backup/file.gz", c.rule);
        test::writeFile(folder / "file", "old contents");
        const HttpReply reply = download(folder / "file");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(errorCode(reply), c.error);
        EXPECT_FALSE(reply.fileWritten);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "file")));
    }
}

// The server is trusted only as far as the manifest: a body longer than announced is cut off
// at the first byte too many (with a Content-Length, before the body is read at all), a
// shorter one fails too, and nothing is left behind; each the same way whether the body is
// framed by a Content-Length, by chunks or by the end of the connection (which the test server
// closes without TLS's close_notify, as OpenSSL 3.2 and later report as an error). What the
// server could send meanwhile is bounded by the socket buffers, not by what it wants to send.
TEST_F(DownloadTest, TheBodyIsBoundByTheExpectedSize) {
    constexpr std::int64_t expected = 1000;
    // Loopback sockets grow to a few MiB each way, TLS and libcurl's receive buffer add a little.
    constexpr std::int64_t buffers = 24 * kMiB;
    struct Framing {
        const char* name;
        Rule rule;
    };
    const Framing framings[] = {
        {"with Content-Length", {}},
        {"chunked", {.chunked = true}},
        {"close-delimited", {.closeDelimited = true}},
    };
    struct Length {
        const char* name;
        std::int64_t bytes;
    };
    const Length lengths[] = {
        {"exact", expected}, {"one byte short", expected - 1}, {"one byte long", expected + 1},
        {"empty", 0},        {"256 MiB", 256 * kMiB},
    };
    struct Case {
        std::string name;
        Rule rule;
        bool written;
    };
    std::vector<Case> cases;
    for (const Framing& framing : framings) {
        for (const Length& length : lengths) {
            Rule rule = framing.rule;
            rule.generated = length.bytes;
            cases.push_back({std::string(length.name) + ", " + framing.name, rule, length.bytes == expected});
        }
    }
    // The body would fit, its announced length does not: refused before the body is read.
    cases.push_back(
        {"Content-Length one byte more, exact body", {.contentLength = expected + 1, .generated = expected}, false});

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = std::to_string(i) + ".gz";
        server.setRule("backup/" + name, c.rule);
        test::writeFile(folder / "file", "old contents");
        const HttpReply reply = test::downloadAndWait(
            client->session(), client->baseURL().appending("backup").appending(name), folder / "file", expected);
        EXPECT_EQ(reply.status, 200);
        if (c.written) {
            EXPECT_FALSE(reply.transferError) << describe(reply);
            EXPECT_TRUE(reply.fileWritten);
            std::error_code error;
            EXPECT_EQ(std::filesystem::file_size(folder / "file", error), static_cast<std::uintmax_t>(expected));
            continue;
        }
        ASSERT_TRUE(reply.transferError);
        EXPECT_EQ(*reply.transferError, Error(AppError::sizeMismatch())) << describe(reply);
        EXPECT_EQ(userMessage(*reply.transferError),
                  "Die Dateigr\u00f6\u00dfe stimmt nicht \xe2\x80\x93 Download verworfen.");
        EXPECT_FALSE(reply.fileWritten);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "file")));
        const auto sent = server.waitForReply("backup/" + name);
        ASSERT_TRUE(sent);
        EXPECT_LE(sent->bodyBytes, expected + buffers);
    }
}

TEST_F(DownloadTest, StalledDownloadTimesOutAndLeavesNothing) {
    server.setRule("backup/file.gz", {.stallAfter = 2 * static_cast<std::int64_t>(kMiB)});
    client = clientFor(server, 1s);
    const HttpReply reply = download(folder / "file");
    EXPECT_EQ(errorCode(reply), urlError::timedOut);
    EXPECT_FALSE(reply.fileWritten);
    EXPECT_FALSE(std::filesystem::exists(folder / "file"));
}

// A link planted at the destination must not redirect the write to its target.
TEST_F(DownloadTest, ALinkAtTheDestinationIsReplacedNotFollowed) {
    TempDir outside;
    test::writeFile(outside / "precious", "precious");
    std::filesystem::create_symlink(outside / "precious", folder / "file");

    const HttpReply reply = download(folder / "file");
    EXPECT_TRUE(reply.fileWritten);
    EXPECT_FALSE(std::filesystem::is_symlink(folder / "file"));
    EXPECT_EQ(test::readFile(folder / "file"), content);
    EXPECT_EQ(test::readFile(outside / "precious"), "precious");
}

TEST_F(DownloadTest, DestinationThatCannotBeCreatedFailsWithoutARequest) {
    const HttpReply reply = download(folder / "missing-folder" / "file");
    EXPECT_EQ(errorCode(reply), urlError::cannotCreateFile);
    EXPECT_TRUE(server.requests().empty());
}

// Ending a session while transfers run: no completion, no partial file, no hang.
TEST_F(DownloadTest, DestroyingTheSessionAbandonsRunningTransfers) {
    server.setRule("backup/file.gz", {.stallAfter = 1000});
    CurlSessionOptions options;
    options.label = "doomed";
    options.extraTrustAnchorPem = test::readFile(TestPki::instance().serverRoot());
    options.identityLookup = [] { return TestPki::instance().identity(TestIdentity::valid); };
    auto session = std::make_unique<CurlSession>(options);

    std::atomic<int> completions = 0;
    std::atomic<int> progressReports = 0;
    session->download(
        client->baseURL().appending("backup").appending("file.gz"), folder / "file", std::nullopt,
        [&](HttpReply) { ++completions; }, [&](TransferProgress) { ++progressReports; });
    session->get(client->baseURL().appending("backup").appending("file.gz"), [&](HttpReply) { ++completions; });
    // Both requests are in the server's log once their headers are on the way.
    for (int i = 0; i < 3000 && server.requests().size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.requests().size(), 2u);

    session.reset();
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "file"));
}

TEST_F(CurlSessionTest, WorksOverIpv6Loopback) {
    TestServer server({.ipv6 = true});
    server.putFile("a", "a");
    auto client = clientFor(server);
    EXPECT_EQ(client->baseURL().text().rfind("https://[::1]:", 0), 0u);
    const HttpReply reply = test::fetch(client->session(), client->baseURL().appending("a"));
    EXPECT_FALSE(reply.transferError);
    EXPECT_EQ(reply.body, "a");
}

} // namespace
} // namespace vendaro
