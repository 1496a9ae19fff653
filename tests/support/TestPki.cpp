/*
 * Builds a throwaway PKI for the network tests by writing an openssl config and a shell script
 * into a fresh temporary folder and running the script once, from a lazily created process-wide
 * instance. The specs table drives both the script's client certificates and every later lookup of
 * file tags, common names and expiry dates, so each identity is described in one place. PEM
 * identities exist after construction, while PKCS#12 and password-protected PEM files are made on
 * first request under a mutex. The destructor deletes the whole folder.
 */
#include "support/TestPki.h"

#include "support/TempDir.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace vendaro::test {

namespace {

using Days = std::chrono::days;

// One row per client identity; the day offsets are applied to the same creation second that
// notAfter() later uses.
struct IdentitySpec {
    TestIdentity identity;
    const char* tag;        // file names: <tag>.pem (certificate), <tag>-identity.pem, <tag>.p12
    const char* commonName; // subject
    const char* ca;         // issuing CA's files: <ca>.pem, <ca>.key
    int notBeforeDays;      // relative to the moment of creation
    int notAfterDays;       // relative to the moment of creation; 0: 9999-12-31 23:59:59
};

// Each TestIdentity value needs exactly one row here, or specOf throws; for example expired runs
// from 730 days before creation to one day before it.
constexpr std::array<IdentitySpec, 11> specs{{
    {TestIdentity::valid, "valid", "Valid Client", "client-ca", -1, 365},
    {TestIdentity::validLonger, "valid-longer", "Valid Longer Client", "client-ca", -1, 730},
    {TestIdentity::expired, "expired", "Expired Client", "client-ca", -730, -1},
    {TestIdentity::tieFirst, "tie-first", "Tie First Client", "client-ca", -1, 500},
    {TestIdentity::tieSecond, "tie-second", "Tie Second Client", "client-ca", -1, 500},
    {TestIdentity::farFuture, "far-future", "Far Future Client", "client-ca", -1, 0},
    {TestIdentity::lowercaseIssuer, "lowercase-issuer", "Lowercase Issuer Client", "lowercase-ca", -1, 1000},
    {TestIdentity::suffixedIssuer, "suffixed-issuer", "Suffixed Issuer Client", "suffixed-ca", -1, 1000},
    {TestIdentity::foreignCA, "foreign-ca", "Foreign CA Client", "foreign-ca", -1, 1000},
    {TestIdentity::expiringSoon, "expiring-soon", "Expiring Soon Client", "client-ca", -1, 10},
    {TestIdentity::notYetValid, "not-yet-valid", "Not Yet Valid Client", "client-ca", 2, 365},
}};

// Linear search over the table; a value with no row is a programming error and raises logic_error.
const IdentitySpec& specOf(TestIdentity identity) {
    for (const auto& spec : specs) {
        if (spec.identity == identity)
            return spec;
    }
    throw std::logic_error("unknown test identity");
}

// The form openssl ca takes: GeneralizedTime, UTC.
std::string asn1Time(Date date) {
    // to_time_t drops any fraction of a second, so the text holds whole seconds only.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    char text[32];
    // Fourteen digits plus Z is 15 characters, well inside the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &fields);
    return text;
}

// Sections used by the script: root_ext for the six self-signed roots, server_ext and
// wronghost_ext for the server certificates, and ca_default plus client_ext for the client
// certificates. The database and serial paths come from the CADB and CASERIAL environment
// variables, which the sign function sets per identity.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root_ext]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[wronghost_ext]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.invalid
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca]
default_ca = ca_default
[ca_default]
database = $ENV::CADB
serial = $ENV::CASERIAL
new_certs_dir = issued
default_md = sha256
policy = policy_any
unique_subject = no
email_in_dn = no
[policy_any]
commonName = supplied
[client_ext]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// Independent steps run side by side; sync waits for them and stops at the first failure.
constexpr const char* kPrelude = R"(set -u
cd "$1" || exit 1
export CADB=db.txt CASERIAL=serial.txt
mkdir -p issued
EC="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
pids=""
job() { "$@" >/dev/null 2>>openssl.log & pids="$pids $!"; }
sync() { for p in $pids; do wait "$p" || exit 1; done; pids=""; }
req() { openssl req -config pki.cnf "$@"; }
root() { req -x509 $EC -keyout "$1.key" -out "$1.pem" -subj "/CN=$2" -days 3650 -extensions root_ext; }
server() { req $EC -keyout "$1.key" -out "$1.pem" -subj "/CN=$2" -days 365 -CA "$3.pem" -CAkey "$3.key" -extensions "$4"; }
sign() {
  : > "db-$1.txt"
  CADB="db-$1.txt" CASERIAL="serial-$1.txt" openssl ca -config pki.cnf -batch -notext -rand_serial -cert "$2.pem" -keyfile "$2.key" \
    -in client.csr -out "$1.pem" -subj "/CN=$3" -startdate "$4" -enddate "$5" -extensions client_ext
}
)";

// The first batch creates the six roots, the shared client key and CSR, and the unrelated
// other.key in parallel; after sync, the server certificates and every client certificate are
// signed in parallel, since they need only those files. Each sign call uses its own db and serial
// file, so concurrent openssl ca runs share no state. All client identities reuse client.key, so
// only their certificates differ.
std::string buildScript(Date now) {
    std::ostringstream script;
    script << kPrelude;
    script << "job root server-root 'Vendaro Test Server Root'\n"
              "job root untrusted-root 'Untrusted Test Root'\n"
              "job root client-ca 'Backup Client CA'\n"
              "job root lowercase-ca 'backup client ca'\n"
              "job root suffixed-ca 'Backup Client CA 2'\n"
              "job root foreign-ca 'Backup Client CA'\n"
              "job req -new $EC -keyout client.key -out client.csr -subj /CN=client\n"
              "job openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key\n"
              "sync\n"
              "job server server localhost server-root server_ext\n"
              "job server wronghost other.invalid server-root wronghost_ext\n"
              "job server untrusted localhost untrusted-root server_ext\n";
    for (const auto& spec : specs) {
        // notAfterDays 0 means a fixed end far beyond what a Date holds; otherwise valid, for
        // example, ends at now plus 365 days, to the second.
        const std::string notAfter =
            spec.notAfterDays == 0 ? std::string("99991231235959Z") : asn1Time(now + Days(spec.notAfterDays));
        // The common name is single-quoted because it contains spaces; the shell then passes it as
        // one argument to sign.
        script << "job sign " << spec.tag << ' ' << spec.ca << " '" << spec.commonName << "' "
               << asn1Time(now + Days(spec.notBeforeDays)) << ' ' << notAfter << '\n';
    }
    script << "sync\n";
    // Each identity file is its certificate followed by the shared client key.
    for (const auto& spec : specs)
        script << "cat " << spec.tag << ".pem client.key > " << spec.tag << "-identity.pem\n";
    // The certificate of valid paired with other.key, which was generated separately and so does
    // not match it.
    script << "cat valid.pem other.key > mismatched-key.pem\n";
    return script.str();
}

} // namespace

// A function-local static is initialised once even with concurrent callers; if the constructor
// throws, the next call tries again.
const TestPki& TestPki::instance() {
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    // mkdtemp replaces the XXXXXX in place and creates the folder readable only by the owner.
    std::string pattern = (std::filesystem::temp_directory_path() / "vendaro-pki-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    // Rounded down to whole seconds so notAfter() returns exactly the instant written into the
    // certificates; for example 12.7 s past a minute becomes 12 s.
    created_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

    writeFile(folder_ / "pki.cnf", kConfig);
    writeFile(folder_ / "make-pki.sh", buildScript(created_));
    // The script receives the folder as $1 and changes into it, so all relative file names in the
    // script land there.
    const std::string command = "/bin/sh '" + (folder_ / "make-pki.sh").string() + "' '" + folder_.string() + "'";
    // When construction fails the destructor never runs, so the folder is removed here before
    // throwing, with the openssl log in the message.
    if (std::system(command.c_str()) != 0) {
        const std::string log = readFile(folder_ / "openssl.log");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw std::runtime_error("making the test PKI failed:\n" + log);
    }
}

TestPki::~TestPki() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// PEM identities already exist; every other format is made at most once per process. p12 works for
// any identity, the remaining formats only for valid.
std::filesystem::path TestPki::file(TestIdentity identity, IdentityFormat format) const {
    const std::string tag = specOf(identity).tag;
    if (format == IdentityFormat::pem)
        return folder_ / (tag + "-identity.pem");
    if (format != IdentityFormat::p12 && identity != TestIdentity::valid)
        throw std::logic_error("only the valid identity comes in this format");

    // PKCS#12 files are made when first asked for: most tests never need one.
    const std::string name = format == IdentityFormat::p12               ? tag + ".p12"
                             : format == IdentityFormat::p12Legacy       ? tag + "-legacy.p12"
                             : format == IdentityFormat::pemWithPassword ? tag + "-password.pem"
                                                                         : tag + "-password.p12";
    const auto path = folder_ / name;
    // Serialises the existence checks and openssl runs, so two threads asking for the same file do
    // not both write it.
    std::lock_guard lock(mutex_);
    // Encrypts the shared key with the password "secret" and appends it after the certificate.
    // Once this file exists, the pkcs12 step below is skipped for it.
    if (format == IdentityFormat::pemWithPassword && !std::filesystem::exists(path)) {
        const std::string command = "cd '" + folder_.string() +
                                    "' && openssl pkey -in client.key -aes256 -passout pass:secret -out "
                                    "client-password.key 2>>openssl.log && cat " +
                                    tag + ".pem client-password.key > " + name;
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("openssl pkey failed:\n" + readFile(folder_ / "openssl.log"));
    }
    if (!std::filesystem::exists(path)) {
        // p12 and p12Legacy get an empty export password; -legacy selects the older encryption,
        // and p12WithPassword uses "secret".
        const std::string options = format == IdentityFormat::p12         ? "-passout pass:"
                                    : format == IdentityFormat::p12Legacy ? "-legacy -passout pass:"
                                                                          : "-passout pass:secret";
        const std::string command = "cd '" + folder_.string() + "' && openssl pkcs12 -export -in " + tag +
                                    ".pem -inkey client.key -name " + tag + " -out " + name + " " + options +
                                    " 2>>openssl.log";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("openssl pkcs12 failed:\n" + readFile(folder_ / "openssl.log"));
    }
    return path;
}

// Both files are read on every call; the key is the shared client.key for every identity.
ClientIdentity TestPki::identity(TestIdentity identity) const {
    const std::string tag = specOf(identity).tag;
    return {tag, readFile(folder_ / (tag + ".pem")), readFile(folder_ / "client.key")};
}

// Static because it needs only the table, not the generated files.
std::string TestPki::commonName(TestIdentity identity) {
    return specOf(identity).commonName;
}

// farFuture maps to Date::max since its real end cannot be represented; every other identity
// returns the creation second plus its day offset, matching its certificate.
Date TestPki::notAfter(TestIdentity identity) const {
    const auto& spec = specOf(identity);
    if (spec.notAfterDays == 0)
        return Date::max();
    return created_ + Days(spec.notAfterDays);
}

std::filesystem::path TestPki::install(TestIdentity identity, IdentityFormat format,
                                       const std::filesystem::path& folder, const std::string& name) const {
    std::filesystem::create_directories(folder);
    const auto target = folder / name;
    // file() may create a PKCS#12 file first; an earlier file with the same name is overwritten.
    std::filesystem::copy_file(file(identity, format), target, std::filesystem::copy_options::overwrite_existing);
    // The store uses only files of the user's own that nobody else may read.
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return target;
}

// Same copy and mode rules as install, using the fixed mismatched-key.pem from the script.
std::filesystem::path TestPki::installMismatchedKey(const std::filesystem::path& folder,
                                                    const std::string& name) const {
    std::filesystem::create_directories(folder);
    const auto target = folder / name;
    std::filesystem::copy_file(folder_ / "mismatched-key.pem", target,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return target;
}

} // namespace vendaro::test
