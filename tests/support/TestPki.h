#pragma once

#include "base/Date.h"
#include "net/ClientIdentity.h"

#include <filesystem>
#include <mutex>
#include <string>

namespace vendaro::test {

// Client identities of the test PKI. Unless said otherwise they are issued by the client CA
// the test server trusts, whose common name is exactly "Backup Client CA".
enum class TestIdentity {
    valid,       // expires in 365 days
    validLonger, // expires in 730 days
    expired,     // expired yesterday
    tieFirst,    // tieFirst and tieSecond expire at the same second, in 500 days
    tieSecond,
    farFuture,       // notAfter 9999-12-31 23:59:59 UTC, beyond what a Date holds
    lowercaseIssuer, // issued by "backup client ca", expires in 1000 days
    suffixedIssuer,  // issued by "Backup Client CA 2", expires in 1000 days
    foreignCA,       // issued by another CA also named "Backup Client CA", which the server does
                     // not trust; expires in 1000 days
    expiringSoon,    // expires in 10 days
    notYetValid,     // valid from the day after tomorrow for a year
};

enum class IdentityFormat {
    pem,             // certificate and key in one PEM file
    p12,             // PKCS#12, empty password, AES (OpenSSL 3's default)
    p12Legacy,       // PKCS#12, empty password, RC2/3DES (valid only)
    p12WithPassword, // PKCS#12 with the password "secret" (valid only): unusable for the store
    pemWithPassword, // PEM, the key encrypted with the password "secret" (valid only)
};

// Certificates and keys for the network tests, made with the openssl command line once per
// test process in a temporary folder (EC P-256, a fraction of a second; PKCS#12 files are
// made when first asked for). Safe from any thread.
//
// Server side: a root CA the test clients trust (serverRoot), a server certificate for
// localhost, 127.0.0.1 and ::1; one for "other.invalid" from the same root; and one for
// localhost from a root nobody trusts. Client side: the CAs and identities above.
class TestPki {
public:
    static const TestPki& instance();

    const std::filesystem::path& folder() const { return folder_; }

    // The trust anchor test clients add next to the system's roots.
    std::filesystem::path serverRoot() const { return folder_ / "server-root.pem"; }
    std::filesystem::path serverCertificate() const { return folder_ / "server.pem"; }
    std::filesystem::path serverKey() const { return folder_ / "server.key"; }
    std::filesystem::path wrongHostCertificate() const { return folder_ / "wronghost.pem"; }
    std::filesystem::path wrongHostKey() const { return folder_ / "wronghost.key"; }
    std::filesystem::path untrustedCertificate() const { return folder_ / "untrusted.pem"; }
    std::filesystem::path untrustedKey() const { return folder_ / "untrusted.key"; }
    // The CA the server accepts client certificates from ("Backup Client CA").
    std::filesystem::path clientCA() const { return folder_ / "client-ca.pem"; }

    // The identity's file in the given format.
    std::filesystem::path file(TestIdentity identity, IdentityFormat format) const;
    // Certificate and key as PEM text, as the store hands them to the TLS layer.
    ClientIdentity identity(TestIdentity identity) const;
    // The subject common name of the identity's certificate (e.g. "Valid Client").
    static std::string commonName(TestIdentity identity);
    Date notAfter(TestIdentity identity) const;

    // Copies the identity into folder under name (e.g. "a.pem"), mode 0600, creating the folder.
    std::filesystem::path install(TestIdentity identity, IdentityFormat format, const std::filesystem::path& folder,
                                  const std::string& name) const;
    // A PEM file with the valid identity's certificate and the key of another identity.
    std::filesystem::path installMismatchedKey(const std::filesystem::path& folder, const std::string& name) const;

    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

private:
    TestPki();
    std::filesystem::path folder_;
    Date created_;
    mutable std::mutex mutex_;
};

} // namespace vendaro::test
