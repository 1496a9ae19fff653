#include "platform/IdentityStore.h"

#include "errors/Error.h"

#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace vendaro {
namespace {

using test::IdentityFormat;
using test::TempDir;
using test::TestIdentity;
using test::TestPki;

class IdentityStoreTest : public ::testing::Test {
protected:
    void install(TestIdentity identity, IdentityFormat format, const std::string& name) const {
        pki.install(identity, format, store.path(), name);
    }

    // The file name of the identity the store offers now, or "none".
    std::string chosen() const {
        const auto identity = clientIdentity(store.path(), std::chrono::system_clock::now());
        return identity ? identity.value().name : "none";
    }

    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& candidate : loadIdentityCandidates(store.path()))
            result.push_back(candidate.identity.name);
        return result;
    }

    const TestPki& pki = TestPki::instance();
    TempDir store;
};

TEST_F(IdentityStoreTest, ReadsEveryFormatIntoPemWithIssuerAndExpiry) {
    const std::pair<IdentityFormat, const char*> cases[] = {
        {IdentityFormat::pem, "id.pem"}, {IdentityFormat::p12, "id.p12"},           {IdentityFormat::p12, "id.pfx"},
        {IdentityFormat::p12, "ID.P12"}, {IdentityFormat::p12Legacy, "legacy.p12"}, // RC2: needs OpenSSL's legacy
                                                                                    // provider
    };
    const ClientIdentity expected = pki.identity(TestIdentity::valid);
    for (const auto& [format, name] : cases) {
        SCOPED_TRACE(name);
        TempDir folder;
        pki.install(TestIdentity::valid, format, folder.path(), name);
        const auto candidates = loadIdentityCandidates(folder.path());
        ASSERT_EQ(candidates.size(), 1u);
        const auto& candidate = candidates[0];
        EXPECT_EQ(candidate.identity.name, name);
        EXPECT_EQ(candidate.issuerCommonName, "Backup Client CA");
        EXPECT_EQ(candidate.notAfter, pki.notAfter(TestIdentity::valid));
        EXPECT_EQ(candidate.identity.certificatePem, expected.certificatePem);
        EXPECT_EQ(candidate.identity.privateKeyPem, expected.privateKeyPem);
    }
}

TEST_F(IdentityStoreTest, TheIdentityValidLongestWinsWhateverItsPlace) {
    install(TestIdentity::valid, IdentityFormat::pem, "a.pem");
    install(TestIdentity::validLonger, IdentityFormat::p12, "b.p12");
    EXPECT_EQ(chosen(), "b.p12");

    TempDir other;
    pki.install(TestIdentity::validLonger, IdentityFormat::pem, other.path(), "a.pem");
    pki.install(TestIdentity::valid, IdentityFormat::p12, other.path(), "b.p12");
    const auto identity = clientIdentity(other.path(), std::chrono::system_clock::now());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity.value().name, "a.pem");
}

// Expired identities and those of any other issuer are never used, even when nothing else is
// there and even though they would expire last.
TEST_F(IdentityStoreTest, ExpiredAndForeignIssuersAreNeverUsed) {
    install(TestIdentity::expired, IdentityFormat::pem, "1-expired.pem");
    install(TestIdentity::lowercaseIssuer, IdentityFormat::pem, "2-lowercase.pem");
    install(TestIdentity::suffixedIssuer, IdentityFormat::p12, "3-suffixed.p12");
    EXPECT_EQ(names(), (std::vector<std::string>{"1-expired.pem", "2-lowercase.pem", "3-suffixed.p12"}));
    EXPECT_EQ(chosen(), "none");

    install(TestIdentity::valid, IdentityFormat::pem, "4-valid.pem");
    EXPECT_EQ(chosen(), "4-valid.pem");
}

// A certificate that is there but outside its time says so with the date, not "missing"; one
// that has not started yet is not offered to a server that would refuse it. The certificate in
// use is described with its end, so that the menu and --status can warn before it comes.
TEST_F(IdentityStoreTest, CertificatesOutsideTheirTimeAreNamedWithTheirDate) {
    const Date now = std::chrono::system_clock::now();
    const auto error = [&] {
        const auto identity = clientIdentity(store.path(), now);
        return identity ? std::string("chosen ") + identity.value().name : userMessage(identity.error());
    };
    EXPECT_EQ(error(), AppError::noIdentity().errorDescription());
    EXPECT_FALSE(clientCertificate(loadIdentityCandidates(store.path()), now));

    install(TestIdentity::notYetValid, IdentityFormat::pem, "a-later.pem");
    EXPECT_NE(error().find("Client-Zertifikat erst ab "), std::string::npos) << error();
    auto certificate = clientCertificate(loadIdentityCandidates(store.path()), now);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->validity, ClientCertificate::Validity::notYetValid);

    install(TestIdentity::expired, IdentityFormat::pem, "b-old.pem");
    EXPECT_EQ(error(), AppError::identityOutdated(formatLocalDate(pki.notAfter(TestIdentity::expired), "%d.%m.%Y"))
                           .errorDescription());
    certificate = clientCertificate(loadIdentityCandidates(store.path()), now);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->validity, ClientCertificate::Validity::expired);
    EXPECT_EQ(certificate->name, "b-old.pem");

    install(TestIdentity::expiringSoon, IdentityFormat::pem, "c-soon.pem");
    EXPECT_EQ(error(), "chosen c-soon.pem");
    certificate = clientCertificate(loadIdentityCandidates(store.path()), now);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->validity, ClientCertificate::Validity::valid);
    EXPECT_EQ(certificate->notAfter, pki.notAfter(TestIdentity::expiringSoon));
    EXPECT_TRUE(certificate->expiresSoon(now));

    install(TestIdentity::valid, IdentityFormat::pem, "d-valid.pem");
    certificate = clientCertificate(loadIdentityCandidates(store.path()), now);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->name, "d-valid.pem");
    EXPECT_FALSE(certificate->expiresSoon(now));
}

// Same expiry: the first in the file names' byte order, not a locale's order ("B" < "a" < "b").
TEST_F(IdentityStoreTest, TiesGoToTheFirstFileInByteOrder) {
    install(TestIdentity::tieFirst, IdentityFormat::pem, "b.pem");
    install(TestIdentity::tieSecond, IdentityFormat::pem, "B.pem");
    install(TestIdentity::valid, IdentityFormat::pem, "a.pem");
    install(TestIdentity::valid, IdentityFormat::pem, "\xc3\xa4.pem"); // "ä" sorts after every ASCII name
    EXPECT_EQ(names(), (std::vector<std::string>{"B.pem", "a.pem", "b.pem", "\xc3\xa4.pem"}));
    EXPECT_EQ(chosen(), "B.pem");
}

// 9999-12-31 lies beyond what a Date holds: it must become the latest date, not wrap around.
TEST_F(IdentityStoreTest, AnExpiryBeyondTheRepresentableCountsAsLatest) {
    install(TestIdentity::validLonger, IdentityFormat::pem, "a.pem");
    install(TestIdentity::farFuture, IdentityFormat::pem, "b.pem");
    const auto candidates = loadIdentityCandidates(store.path());
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[1].notAfter, Date::max());
    EXPECT_EQ(chosen(), "b.pem");
}

// Parsed files are remembered, but never past a change of the folder.
TEST_F(IdentityStoreTest, ChangesCountFromTheNextCall) {
    EXPECT_EQ(chosen(), "none");
    install(TestIdentity::valid, IdentityFormat::pem, "a.pem");
    EXPECT_EQ(chosen(), "a.pem");
    install(TestIdentity::validLonger, IdentityFormat::pem, "b.pem");
    EXPECT_EQ(chosen(), "b.pem");

    // Replaced in place, then replaced by a new file under the same name, then by something
    // that is no identity.
    install(TestIdentity::expired, IdentityFormat::pem, "b.pem");
    EXPECT_EQ(chosen(), "a.pem");
    install(TestIdentity::validLonger, IdentityFormat::pem, "b.pem.new");
    std::filesystem::rename(store / "b.pem.new", store / "b.pem");
    EXPECT_EQ(chosen(), "b.pem");
    test::writeFile(store / "b.pem", "gone bad");
    EXPECT_EQ(chosen(), "a.pem");

    std::filesystem::remove(store / "a.pem");
    EXPECT_EQ(chosen(), "none");
}

TEST_F(IdentityStoreTest, UnusableFilesAreSkipped) {
    test::writeFile(store / "garbage.pem", "not a certificate");
    test::writeFile(store / "garbage.p12", std::string(2000, '\x30'));
    test::writeFile(store / "empty.pem", "");
    test::writeFile(store / "certificate-only.pem", pki.identity(TestIdentity::valid).certificatePem);
    test::writeFile(store / "key-only.pem", pki.identity(TestIdentity::valid).privateKeyPem);
    install(TestIdentity::valid, IdentityFormat::p12WithPassword, "password.p12");
    pki.installMismatchedKey(store.path(), "mismatched.pem");
    install(TestIdentity::validLonger, IdentityFormat::pem, "other-extension.crt");
    std::filesystem::create_directory(store / "folder.pem");
    // A FIFO must not block the caller (the lookup runs before every transfer).
    ASSERT_EQ(::mkfifo((store / "fifo.pem").c_str(), 0600), 0);
    install(TestIdentity::valid, IdentityFormat::pem, "z.pem");
    // Skipped for what they hold, not for their mode.
    for (const auto& entry : std::filesystem::directory_iterator(store.path()))
        std::filesystem::permissions(entry.path(),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_EQ(names(), std::vector<std::string>{"z.pem"});
    EXPECT_EQ(chosen(), "z.pem");
}

// ssh's rule for keys: a file others may read or write, or one of another user, is not used
// with the office's identity. The user learns why, with the command that mends it, and the
// log names the file once, not before every run.
TEST_F(IdentityStoreTest, FilesOthersCouldReadOrPlantAreSkippedWithTheReason) {
    const auto file = store / "buero.p12";
    const std::string path = file.string();
    const struct {
        const char* what;
        IdentityFormat format;
        std::filesystem::perms mode;
        bool foreignOwner;
        std::optional<AppError> error; // none: the file is used
        const char* logged;
    } cases[] = {
        {"0600", IdentityFormat::p12, static_cast<std::filesystem::perms>(0600), false, std::nullopt, nullptr},
        {"0400", IdentityFormat::p12, static_cast<std::filesystem::perms>(0400), false, std::nullopt, nullptr},
        {"0644", IdentityFormat::p12, static_cast<std::filesystem::perms>(0644), false, AppError::identityTooOpen(path),
         "group or others have access (needs mode 0600)"},
        {"0666", IdentityFormat::p12, static_cast<std::filesystem::perms>(0666), false, AppError::identityTooOpen(path),
         "group or others have access (needs mode 0600)"},
        {"0620", IdentityFormat::p12, static_cast<std::filesystem::perms>(0620), false, AppError::identityTooOpen(path),
         "group or others have access (needs mode 0600)"},
        {"another user's", IdentityFormat::p12, static_cast<std::filesystem::perms>(0600), true,
         AppError::identityForeign(path), "owned by another user"},
        {"protected by a password", IdentityFormat::p12WithPassword, static_cast<std::filesystem::perms>(0600), false,
         AppError::identityProtected(path), "protected by a password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file);
        install(TestIdentity::valid, c.format, "buero.p12");
        std::filesystem::permissions(file, c.mode);
        if (c.foreignOwner) { // the tests run as root: any other uid will do
            ASSERT_EQ(::chown(path.c_str(), ::geteuid() == 65534 ? 65533 : 65534, ::getegid()), 0);
        }
        test::RecordingLog log;
        const auto now = std::chrono::system_clock::now();
        const auto identity = clientIdentity(store.path(), now, log);
        if (!c.error) {
            ASSERT_TRUE(identity) << debugDescription(identity.error());
            EXPECT_EQ(identity.value().name, "buero.p12");
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error(), Error(*c.error)) << debugDescription(identity.error());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], "Halvora: identity file " + path + " skipped: " + c.logged);
        // Asked again (every run, every handshake): the same answer, no second line.
        EXPECT_FALSE(clientIdentity(store.path(), now, log));
        EXPECT_EQ(log.lines().size(), 1u);
    }

    // Mended as the message says: used from the next call on.
    std::filesystem::remove(file);
    install(TestIdentity::valid, IdentityFormat::p12, "buero.p12");
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(0644));
    EXPECT_EQ(chosen(), "none");
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(0600));
    EXPECT_EQ(chosen(), "buero.p12");
}

// A usable identity wins over a skipped one; with none left, the store's first file that can
// be mended gives the reason, and a store without anything usable the plain message.
TEST_F(IdentityStoreTest, TheReasonComesFromTheFirstFileThatCanBeMended) {
    const auto now = std::chrono::system_clock::now();
    test::RecordingLog log;
    EXPECT_EQ(clientIdentity(store.path(), now, log).error(), Error(AppError::noIdentity()));

    test::writeFile(store / "a-garbage.pem", "not a certificate");
    std::filesystem::permissions(store / "a-garbage.pem", static_cast<std::filesystem::perms>(0600));
    EXPECT_EQ(clientIdentity(store.path(), now, log).error(), Error(AppError::noIdentity()));

    install(TestIdentity::valid, IdentityFormat::p12WithPassword, "c-protected.p12");
    install(TestIdentity::valid, IdentityFormat::pem, "b-open.pem");
    std::filesystem::permissions(store / "b-open.pem", static_cast<std::filesystem::perms>(0640));
    EXPECT_EQ(clientIdentity(store.path(), now, log).error(),
              Error(AppError::identityTooOpen((store / "b-open.pem").string())));

    install(TestIdentity::validLonger, IdentityFormat::pem, "d-good.pem");
    const auto identity = clientIdentity(store.path(), now, log);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity.value().name, "d-good.pem");
}

TEST(IdentityStoreFolderTest, AMissingFolderHoldsNothing) {
    TempDir store;
    EXPECT_TRUE(loadIdentityCandidates(store / "missing").empty());
    EXPECT_FALSE(clientIdentity(store / "missing", std::chrono::system_clock::now()));
}

TEST(IdentityStoreFolderTest, LivesInTheDataHome) {
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(identityStoreFolder(), std::filesystem::path("/data/home/de.vendaro.Backup/identities"));
    if (previous)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace vendaro
