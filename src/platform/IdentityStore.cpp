#include "platform/IdentityStore.h"

#include "base/XdgPaths.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vendaro {

namespace {

// Identity files are a few kilobytes; anything far larger is not one.
constexpr off_t kMaxFileSize = 1024 * 1024;

template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;

void freeCertList(STACK_OF(X509) * list) {
    sk_X509_pop_free(list, X509_free);
}
using CertListPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertList>>;

// PKCS#12 files made with RC2 need the legacy provider; loading a provider by hand stops
// the default one from loading by itself, so both are loaded. Unloaded at exit, so that
// OpenSSL's own clean-up can free them.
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

// Never ask for a passphrase: an encrypted key is simply unreadable here.
int noPassphrase(char*, int, int, void*) {
    return -1;
}

// The extension in lower case ("PFX" as exported elsewhere counts as "pfx").
std::string extensionOf(const std::string& name) {
    const auto dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

bool hasIdentityExtension(const std::string& name) {
    const std::string extension = extensionOf(name);
    return extension == "p12" || extension == "pfx" || extension == "pem";
}

std::optional<std::string> issuerCommonName(const X509* cert) {
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    if (!issuer)
        return std::nullopt;
    const int index = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
    if (index < 0)
        return std::nullopt;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, index));
    unsigned char* utf8 = nullptr;
    const int length = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    if (length < 0)
        return std::nullopt;
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

std::optional<Date> notAfter(const X509* cert) {
    const ASN1_TIME* time = X509_get0_notAfter(cert);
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

struct Parsed {
    X509Ptr cert;
    KeyPtr key;
};

// A PEM file: the first private key, and of the certificates the one it belongs to.
Parsed parsePem(const std::string& contents) {
    Parsed result;
    BioPtr keyBio(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
    if (!keyBio)
        return result;
    result.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
    if (!result.key)
        return result;
    BioPtr certBio(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
    while (certBio) {
        X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
        if (!cert)
            break;
        if (X509_check_private_key(cert.get(), result.key.get()) == 1) {
            result.cert = std::move(cert);
            break;
        }
    }
    return result;
}

// A PKCS#12 file without password: tried with the empty password and with none, which
// tools write differently.
Parsed parsePkcs12(const std::string& contents) {
    Parsed result;
    BioPtr bio(BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
    P12Ptr p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
    if (!p12)
        return result;
    for (const char* password : {"", static_cast<const char*>(nullptr)}) {
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        STACK_OF(X509)* chain = nullptr;
        const int ok = PKCS12_parse(p12.get(), password, &key, &cert, &chain);
        CertListPtr chainOwner(chain);
        result.key.reset(key);
        result.cert.reset(cert);
        if (ok == 1 && key && cert)
            break;
        result = {};
    }
    if (result.cert && X509_check_private_key(result.cert.get(), result.key.get()) != 1)
        result = {};
    return result;
}

std::optional<IdentityCandidate> parseIdentity(const std::string& name, const std::string& contents) {
    Parsed parsed = extensionOf(name) == "pem" ? parsePem(contents) : parsePkcs12(contents);
    if (!parsed.cert || !parsed.key)
        return std::nullopt;
    auto certPem = toPem(parsed.cert.get(), nullptr);
    auto keyPem = toPem(nullptr, parsed.key.get());
    if (!certPem || !keyPem)
        return std::nullopt;
    IdentityCandidate candidate;
    candidate.identity = {name, std::move(*certPem), std::move(*keyPem)};
    candidate.issuerCommonName = issuerCommonName(parsed.cert.get());
    candidate.notAfter = notAfter(parsed.cert.get());
    return candidate;
}

// What tells a file apart from the one that stood at the same path before.
struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const FileKey&) const = default;
};

FileKey keyOf(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

struct CachedFile {
    FileKey key;
    std::optional<IdentityCandidate> candidate; // none: the file is not a usable identity
};

// Folder -> file name -> what was parsed. Only the files present at the last call stay.
// Never destroyed: session threads may still ask while the process exits.
struct Cache {
    std::mutex mutex;
    std::map<std::string, std::map<std::string, CachedFile>> folders;
};

Cache& cache() {
    static Cache* const instance = new Cache;
    return *instance;
}

// Reads one file through a descriptor, so that the key and the contents belong together.
// A FIFO or device named like an identity must not block the caller: O_NONBLOCK, and only
// regular files are read.
std::optional<CachedFile> readIdentityFile(const std::filesystem::path& path, const std::string& name,
                                           const std::map<std::string, CachedFile>* previous) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<CachedFile> result;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const FileKey key = keyOf(info);
        if (previous) {
            if (auto it = previous->find(name); it != previous->end() && it->second.key == key) {
                ::close(fd);
                return it->second;
            }
        }
        result = CachedFile{key, std::nullopt};
        if (info.st_size <= kMaxFileSize) {
            std::string contents(static_cast<std::size_t>(info.st_size), '\0');
            std::size_t done = 0;
            while (done < contents.size()) {
                const ssize_t n = ::read(fd, contents.data() + done, contents.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            if (done == contents.size())
                result->candidate = parseIdentity(name, contents);
            ERR_clear_error(); // failed parses leave OpenSSL's error queue filled
        }
    }
    ::close(fd);
    return result;
}

} // namespace

std::filesystem::path identityStoreFolder() {
    return dataHome() / kProgramIdentifier / "identities";
}

std::vector<IdentityCandidate> loadIdentityCandidates(const std::filesystem::path& folder) {
    loadProvidersOnce();

    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (hasIdentityExtension(name))
            names.push_back(std::move(name));
    }
    // std::string compares as unsigned bytes: the store's order is the names' byte order.
    std::sort(names.begin(), names.end());

    Cache& cached = cache();
    std::lock_guard lock(cached.mutex);
    const std::string folderKey = folder.string();
    const auto previousIt = cached.folders.find(folderKey);
    const std::map<std::string, CachedFile>* previous =
        previousIt == cached.folders.end() ? nullptr : &previousIt->second;

    std::map<std::string, CachedFile> current;
    std::vector<IdentityCandidate> candidates;
    for (const auto& name : names) {
        auto file = readIdentityFile(folder / name, name, previous);
        if (!file)
            continue;
        if (file->candidate)
            candidates.push_back(*file->candidate);
        current.emplace(name, std::move(*file));
    }
    if (current.empty())
        cached.folders.erase(folderKey);
    else
        cached.folders[folderKey] = std::move(current);
    return candidates;
}

std::optional<ClientIdentity> clientIdentity(const std::filesystem::path& folder, Date now) {
    return selectClientIdentity(loadIdentityCandidates(folder), now);
}

} // namespace vendaro
