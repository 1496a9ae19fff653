#include "platform/IdentityFile.h"

#include "base/Hex.h"
#include "base/OpenSslPointers.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace vendaro {

namespace {

// PKCS#12 files made with RC2 (and encrypted keys of that age) need the legacy provider;
// loading a provider by hand stops the default one from loading by itself, so both are
// loaded. Only for such files: a plain PEM identity, what the store holds after an import,
// spares every run the provider's pages. Unloaded at exit, so that OpenSSL's own clean-up
// can free them.
struct Providers {
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ~Providers() {
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        if (standard)
            OSSL_PROVIDER_unload(standard);
    }
};

void loadProvidersOnce() {
    static const Providers providers;
}

AppError failure(IdentityFileProblem problem) {
    return AppError::identityFile(problem);
}

// The password as given, wiped from memory when it goes.
class Password {
public:
    explicit Password(std::string text) : text_(std::move(text)) {}
    ~Password() { OPENSSL_cleanse(text_.data(), text_.size()); }
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Asks at most once, however often OpenSSL wants the password.
class PasswordSource {
public:
    explicit PasswordSource(const PasswordPrompt& prompt) : prompt_(prompt) {}

    const Password* get() {
        if (!asked_) {
            asked_ = true;
            if (prompt_) {
                if (auto answer = prompt_())
                    password_ = std::make_unique<Password>(std::move(*answer));
                // The prompt's own copy may still hold it; wiping ours is what can be done here.
            }
        }
        return password_.get();
    }
    bool asked() const { return asked_; }

private:
    const PasswordPrompt& prompt_;
    bool asked_ = false;
    std::unique_ptr<Password> password_;
};

int pemPasswordCallback(char* buffer, int size, int, void* userData) {
    const Password* password = static_cast<PasswordSource*>(userData)->get();
    if (!password || size <= 0)
        return -1;
    const int length = static_cast<int>(std::min<std::size_t>(password->text().size(), static_cast<std::size_t>(size)));
    std::memcpy(buffer, password->text().data(), static_cast<std::size_t>(length));
    return length;
}

std::optional<std::string> nameEntry(const X509_NAME* name) {
    if (!name)
        return std::nullopt;
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
        return std::nullopt;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    if (length < 0)
        return std::nullopt;
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

std::optional<Date> certificateDate(const ASN1_TIME* time) {
    std::tm fields{};
    if (!time || ASN1_TIME_to_tm(time, &fields) != 1)
        return std::nullopt;
    const std::int64_t seconds = timegm(&fields);
    // A date beyond what Date can hold (certificates may say 9999-12-31) is the latest one.
    using Seconds = std::chrono::seconds;
    const auto latest = std::chrono::duration_cast<Seconds>(Date::max().time_since_epoch()).count();
    const auto earliest = std::chrono::duration_cast<Seconds>(Date::min().time_since_epoch()).count();
    if (seconds >= latest)
        return Date::max();
    if (seconds <= earliest)
        return Date::min();
    return Date(std::chrono::duration_cast<Date::duration>(Seconds(seconds)));
}

std::optional<Date> notAfter(const X509* cert) {
    return certificateDate(X509_get0_notAfter(cert));
}

std::optional<Date> notBefore(const X509* cert) {
    return certificateDate(X509_get0_notBefore(cert));
}

std::string fingerprint(const X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1)
        return {};
    return lowerHex(digest, length);
}

std::optional<std::string> toPem(const X509* cert, EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    const bool ok = bio && (cert ? PEM_write_bio_X509(bio.get(), cert)
                                 : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr));
    if (!ok)
        return std::nullopt;
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

BioPtr memoryBio(std::string_view contents) {
    return BioPtr(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
}

struct Parsed {
    X509Ptr cert;
    KeyPtr key;
};

// Of the certificates, the one the key belongs to.
Result<Parsed> pairWithKey(KeyPtr key, std::vector<X509Ptr> certificates) {
    for (auto& cert : certificates) {
        if (X509_check_private_key(cert.get(), key.get()) == 1)
            return Parsed{std::move(cert), std::move(key)};
    }
    return failure(IdentityFileProblem::keyMismatch);
}

// The first private key, and of the certificates the one it belongs to.
Result<Parsed> parsePem(std::string_view contents, const PasswordPrompt& askPassword) {
    std::vector<X509Ptr> certificates;
    for (BioPtr bio = memoryBio(contents); bio;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert)
            break;
        certificates.push_back(std::move(cert));
    }
    PasswordSource password(askPassword);
    BioPtr keyBio = memoryBio(contents);
    KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, pemPasswordCallback, &password) : nullptr);
    if (certificates.empty())
        return failure(IdentityFileProblem::notIdentityFile);
    if (!key) {
        // Only an encrypted key makes OpenSSL ask.
        if (password.asked())
            return failure(password.get() ? IdentityFileProblem::wrongPassword
                                          : IdentityFileProblem::passwordUnavailable);
        return failure(IdentityFileProblem::noPrivateKey);
    }
    return pairWithKey(std::move(key), std::move(certificates));
}

// A PKCS#12 file. Files "without password" are written with the empty password or with none,
// depending on the tool; both are tried before anyone is asked.
Result<Parsed> parsePkcs12(PKCS12* p12, const PasswordPrompt& askPassword) {
    PasswordSource password(askPassword);
    const char* pass = nullptr;
    if (PKCS12_mac_present(p12)) {
        if (PKCS12_verify_mac(p12, nullptr, 0) == 1)
            pass = nullptr;
        else if (PKCS12_verify_mac(p12, "", 0) == 1)
            pass = "";
        else if (const Password* given = password.get(); !given)
            return failure(IdentityFileProblem::passwordUnavailable);
        else if (PKCS12_verify_mac(p12, given->text().c_str(), static_cast<int>(given->text().size())) != 1)
            return failure(IdentityFileProblem::wrongPassword);
        else
            pass = given->text().c_str();
    }

    // Without a MAC only the decryption tells whether a password is right.
    const auto parse = [p12](const char* candidate, Parsed& parsed, X509ListPtr& chain) {
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        STACK_OF(X509)* others = nullptr;
        const bool ok = PKCS12_parse(p12, candidate, &key, &cert, &others) == 1;
        parsed.key.reset(key);
        parsed.cert.reset(cert);
        chain.reset(others);
        return ok;
    };
    Parsed parsed;
    X509ListPtr chain;
    bool ok = parse(pass, parsed, chain);
    if (!ok && !PKCS12_mac_present(p12)) {
        ok = parse("", parsed, chain);
        if (!ok) {
            const Password* given = password.get();
            if (!given)
                return failure(IdentityFileProblem::passwordUnavailable);
            ok = parse(given->text().c_str(), parsed, chain);
            if (!ok)
                return failure(IdentityFileProblem::wrongPassword);
        }
    }
    if (!ok)
        return failure(IdentityFileProblem::unreadable);
    if (!parsed.key)
        return failure(parsed.cert || (chain && sk_X509_num(chain.get()) > 0) ? IdentityFileProblem::noPrivateKey
                                                                              : IdentityFileProblem::notIdentityFile);
    std::vector<X509Ptr> certificates;
    if (parsed.cert)
        certificates.push_back(std::move(parsed.cert));
    while (chain && sk_X509_num(chain.get()) > 0)
        certificates.emplace_back(sk_X509_shift(chain.get()));
    if (certificates.empty())
        return failure(IdentityFileProblem::notIdentityFile);
    return pairWithKey(std::move(parsed.key), std::move(certificates));
}

Result<Parsed> parse(std::string_view contents, IdentityFileFormat format, const PasswordPrompt& askPassword) {
    if (format == IdentityFileFormat::pem ||
        (format == IdentityFileFormat::detect && contents.find("-----BEGIN ") != std::string_view::npos)) {
        if (contents.find("ENCRYPTED") != std::string_view::npos)
            loadProvidersOnce();
        return parsePem(contents, askPassword);
    }

    BioPtr bio = memoryBio(contents);
    Pkcs12Ptr p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
    if (p12) {
        loadProvidersOnce();
        return parsePkcs12(p12.get(), askPassword);
    }
    if (format == IdentityFileFormat::detect) {
        // A certificate exported on its own (.cer, .crt) is the commonest wrong file.
        const auto* data = reinterpret_cast<const unsigned char*>(contents.data());
        X509Ptr cert(d2i_X509(nullptr, &data, static_cast<long>(contents.size())));
        if (cert)
            return failure(IdentityFileProblem::noPrivateKey);
    }
    return failure(IdentityFileProblem::notIdentityFile);
}

} // namespace

Result<DecodedIdentity> decodeIdentityFile(std::string_view contents, IdentityFileFormat format,
                                           const PasswordPrompt& askPassword) {
    auto parsed = parse(contents, format, askPassword);
    // Failed attempts leave OpenSSL's error queue filled; it is per thread and must not leak
    // into the next TLS call on this thread.
    ERR_clear_error();
    if (!parsed)
        return parsed.error();

    const X509* cert = parsed.value().cert.get();
    auto certPem = toPem(cert, nullptr);
    auto keyPem = toPem(nullptr, parsed.value().key.get());
    ERR_clear_error();
    if (!certPem || !keyPem)
        return failure(IdentityFileProblem::unreadable);
    DecodedIdentity decoded;
    decoded.candidate.identity = {std::string(), std::move(*certPem), std::move(*keyPem)};
    decoded.candidate.issuerCommonName = nameEntry(X509_get_issuer_name(cert));
    decoded.candidate.notAfter = notAfter(cert);
    decoded.candidate.notBefore = notBefore(cert);
    decoded.subjectCommonName = nameEntry(X509_get_subject_name(cert)).value_or("");
    decoded.sha256Fingerprint = fingerprint(cert);
    return decoded;
}

} // namespace vendaro
