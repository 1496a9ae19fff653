/*
 * Tests that makeHttpClient turns HttpClientOptions into a client with two sessions, each with its
 * own labelled callback queue and timeout, plus a client identity read from a folder. Each test
 * builds its own TestServer or temporary identity folder and checks only what the client exposes:
 * queue labels, request outcomes, the identity lookup and the base URL.
 */
#include "platform/HttpClientFactory.h"

#include "base/BuildInfo.h"
#include "base/SerialQueue.h"
#include "support/TempDir.h"
#include "support/TestPki.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

namespace vendaro {
namespace {

using namespace std::chrono_literals;
using test::IdentityFormat;
using test::TempDir;
using test::TestIdentity;
using test::TestPki;
using test::TestServer;

TEST(HttpClientFactoryTest, SessionsAreNamedAndTimedForTheirRole) {
    TestServer server;
    server.putFile("reports/generate", "generated");
    server.putFile("backup/manifest.json", "{}");
    // Every path answers only after 2 s. That lies between the 1 s request timeout and the 10 s
    // long timeout, so the short session must time out and the long one must succeed.
    server.setRule("*", {.delay = 2s});

    TempDir identities;
    TestPki::instance().install(TestIdentity::valid, IdentityFormat::pem, identities.path(), "me.pem");
    HttpClientOptions options;
    options.baseURL = server.baseURL();
    options.extraTrustAnchorPem = test::readFile(TestPki::instance().serverRoot());
    options.identityFolder = identities.path();
    options.requestTimeout = 1s;
    options.longRequestTimeout = 10s;
    auto client = makeHttpClient(options);

    // The reference dynamic_cast throws std::bad_cast if a callback queue is not a SerialQueue, so
    // this also checks the queue's type.
    EXPECT_EQ(dynamic_cast<SerialQueue&>(client->session().callbackQueue()).label(), "session");
    EXPECT_EQ(dynamic_cast<SerialQueue&>(client->longSession().callbackQueue()).label(), "longSession");

    const Url base = client->baseURL();
    const HttpReply quick = test::fetch(client->session(), base.appending("backup").appending("manifest.json"));
    // ASSERT rather than EXPECT, because the next line dereferences transferError.
    ASSERT_TRUE(quick.transferError);
    EXPECT_EQ(*quick.transferError, Error(SystemError::url(urlError::timedOut)));
    const HttpReply patient = test::postAndWait(client->longSession(), base.appending("reports").appending("generate"));
    EXPECT_FALSE(patient.transferError);
    EXPECT_EQ(patient.body, "generated");
}

TEST(HttpClientFactoryTest, ClientIdentityReadsTheFolderOnEveryCall) {
    TempDir identities;
    HttpClientOptions options;
    options.baseURL = Url("https://127.0.0.1:1");
    options.identityFolder = identities.path();
    auto client = makeHttpClient(options);
    // The folder is still empty here. The later lookup finds the installed file only if
    // clientIdentity reads the folder again instead of keeping this empty result.
    EXPECT_FALSE(client->clientIdentity());
    TestPki::instance().install(TestIdentity::valid, IdentityFormat::p12, identities.path(), "me.p12");
    const auto identity = client->clientIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity.value().name, "me.p12");
}

TEST(HttpClientFactoryTest, BuiltInOptionsAimAtTheBuiltInServer) {
    const HttpClientOptions options = builtInServerOptions(buildInfo::serverURL, buildInfo::extraTrustAnchor);
    EXPECT_EQ(options.extraTrustAnchorPem, buildInfo::extraTrustAnchor);
    // The identity folder comes from identityStoreFolder, not from either argument passed in.
    EXPECT_EQ(options.identityFolder, identityStoreFolder());
    auto client = makeHttpClient(options);
    EXPECT_EQ(client->baseURL().text(), buildInfo::serverURL);
}

} // namespace
} // namespace vendaro
