/*
 * Tests importing a client identity file into the identity store. Every supported format must end
 * up as one private PEM file named from the certificate subject, with the store folder created or
 * tightened to 0700. Bad input must leave the store byte for byte as it was. The fixture sends
 * each import through importIdentity with a fresh home folder and a password callback that counts
 * how often it is asked. Further tests check which stored identity is chosen, how file names are
 * built from untrusted subject names, and the exact text shown to the user after an import.
 */
#include "platform/IdentityImport.h"
#include "platform/IdentityStore.h"

#include "support/TempDir.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sys/stat.h>

namespace vendaro {
namespace {

using test::IdentityFormat;
using test::TempDir;
using test::TestIdentity;
using test::TestPki;
namespace fs = std::filesystem;

// Every file of a folder with its contents, to show that a failed import changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // The error_code overloads keep a missing or unreadable folder from throwing. The loop stops
    // at the first error and returns what it has collected, so a store that does not exist yet
    // snapshots as an empty map.
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        files[it->path().filename().string()] = test::readFile(it->path());
    return files;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    // A failed stat only records a test failure; the zeroed info then yields mode 0, which no
    // expectation matches.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits, so a directory at rwx------ compares equal to 0700u.
    return info.st_mode & 07777;
}

// Runs openssl in the test PKI's folder, for files no fixture needs elsewhere.
fs::path opensslFile(const fs::path& target, const std::string& arguments) {
    // The arguments may name files relative to the PKI folder, such as -in valid.pem. A nonzero
    // exit status fails the test, but the target path is still returned so the case table can be
    // built.
    const std::string command = "cd '" + TestPki::instance().folder().string() + "' && openssl " + arguments +
                                " -out '" + target.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return target;
}

class IdentityImportTest : public ::testing::Test {
protected:
    // Each import is judged against the current time, which matters for the expired case. The
    // callback counts every request for a password and answers with the configured one; nullopt
    // stands for nobody being there to answer.
    Result<IdentityImport> import(const fs::path& file, std::optional<std::string> password = std::nullopt) {
        return importIdentity(file, store, std::chrono::system_clock::now(), [this, password] {
            ++prompts;
            return password;
        });
    }

    const TestPki& pki = TestPki::instance();
    TempDir home;
    TempDir files;
    // Because the store lies under share, removing home/share resets it completely, and each
    // import must then create the missing parents.
    fs::path store = home / "share/de.vendaro.Backup/identities"; // its parents do not exist yet
    int prompts = 0;
};

TEST_F(IdentityImportTest, StoresEveryFormatAsPrivatePemNamedAfterTheCertificate) {
    // Each format is paired with the password it needs and the number of prompts expected. A
    // prompt count of 0 for unprotected files means the empty password is tried without asking.
    const struct {
        IdentityFormat format;
        std::optional<std::string> password;
        int prompts;
    } cases[] = {
        {IdentityFormat::pem, std::nullopt, 0},
        {IdentityFormat::p12, std::nullopt, 0},       // the empty password is tried before anyone is asked
        {IdentityFormat::p12Legacy, std::nullopt, 0}, // RC2: needs OpenSSL's legacy provider
        {IdentityFormat::p12WithPassword, "secret", 1},
        {IdentityFormat::pemWithPassword, "secret", 1},
    };
    const ClientIdentity expected = pki.identity(TestIdentity::valid);
    for (const auto& c : cases) {
        SCOPED_TRACE(pki.file(TestIdentity::valid, c.format).filename().string());
        // Every case starts without the store or its parents, so each one checks folder creation
        // and the 0700 and 0600 modes anew.
        fs::remove_all(home.path() / "share");
        prompts = 0;

        const auto result = import(pki.file(TestIdentity::valid, c.format), c.password);

        ASSERT_TRUE(result) << userMessage(result.error());
        EXPECT_EQ(prompts, c.prompts);
        const IdentityImport& imported = result.value();
        EXPECT_EQ(imported.storedAs.parent_path(), store);
        // rfind with position 0 is a prefix test. The name starts with the subject common name,
        // with its space turned into a hyphen, followed by the digest part shown in
        // IdentityFileNameTest.
        EXPECT_EQ(imported.storedAs.filename().string().rfind("Valid-Client-", 0), 0u) << imported.storedAs;
        EXPECT_FALSE(imported.alreadyStored);
        EXPECT_EQ(imported.subjectCommonName, "Valid Client");
        EXPECT_TRUE(imported.issuedByClientCA);
        EXPECT_EQ(imported.notAfter, pki.notAfter(TestIdentity::valid));
        EXPECT_TRUE(imported.chosen);
        EXPECT_EQ(modeOf(store), 0700u);
        EXPECT_EQ(modeOf(imported.storedAs), 0600u);
        // A single file after a single import shows that no temporary file from writing it
        // survived.
        EXPECT_EQ(snapshot(store).size(), 1u) << "no temporary file left";

        // The store reads it back as the same certificate and key, unencrypted.
        const auto candidates = loadIdentityCandidates(store);
        ASSERT_EQ(candidates.size(), 1u);
        EXPECT_EQ(candidates[0].identity.certificatePem, expected.certificatePem);
        EXPECT_EQ(candidates[0].identity.privateKeyPem, expected.privateKeyPem);
    }
}

// A store made by hand, or by an older version, with a mode that lets others in: the import
// closes it, whether it writes a new file or finds the certificate there already. The user
// is told where the original is, unless the store's own copy was given.
TEST_F(IdentityImportTest, ClosesAnOpenStoreTo0700) {
    // With umask 022, directories created here would default to 0755, so the explicit permissions
    // below set the exact open mode under test.
    const ::mode_t previousMask = ::umask(022);
    // 0711 lets others pass through the folder without listing it. Like the two wider modes, it
    // must still be closed to 0700.
    for (const mode_t mode : {0755u, 0777u, 0711u}) {
        SCOPED_TRACE(mode);
        fs::remove_all(home.path() / "share");
        fs::create_directories(store);
        fs::permissions(store, static_cast<fs::perms>(mode));

        const auto first = import(pki.file(TestIdentity::valid, IdentityFormat::pem));
        ASSERT_TRUE(first) << userMessage(first.error());
        EXPECT_EQ(modeOf(store), 0700u);
        EXPECT_EQ(modeOf(first.value().storedAs), 0600u);
        EXPECT_EQ(first.value().source, pki.file(TestIdentity::valid, IdentityFormat::pem));

        // The store is opened again before the second import, so the path that finds an existing
        // certificate must also tighten it.
        fs::permissions(store, static_cast<fs::perms>(mode));
        // This imports the store's own file. alreadyStored is therefore set and source is empty,
        // which later keeps the user text from offering to delete the original.
        const auto again = import(first.value().storedAs);
        ASSERT_TRUE(again) << userMessage(again.error());
        EXPECT_TRUE(again.value().alreadyStored);
        EXPECT_TRUE(again.value().source.empty());
        EXPECT_EQ(modeOf(store), 0700u);
    }
    ::umask(previousMask);
}

// Whatever is wrong with the file, the store stays exactly as it was.
TEST_F(IdentityImportTest, BadFilesFailAndLeaveTheStoreAlone) {
    // A stored identity is placed first so that before holds real contents, and any overwrite or
    // deletion shows up in the comparison.
    pki.install(TestIdentity::validLonger, IdentityFormat::pem, store, "buero.pem");
    const auto before = snapshot(store);

    const fs::path certificateOnly = pki.folder() / "valid.pem";
    const fs::path derCertificate = opensslFile(files / "valid.cer", "x509 -in valid.pem -outform DER");
    const fs::path p12WithoutKey =
        opensslFile(files / "nokey.p12", "pkcs12 -export -nokeys -in valid.pem -passout pass:");
    test::writeFile(files / "text.p12", "no certificate here\n");
    test::writeFile(files / "empty.pem", "");
    // A directory with a .p12 name must be reported as not an identity file, not as a read error.
    fs::create_directories(files / "folder.p12");

    using Problem = IdentityFileProblem;
    // Errors are compared by value, so the expired case must carry the local notAfter date
    // formatted as %d.%m.%Y. A missing file passes through as the system error ENOENT rather than
    // as an identity-file problem.
    const struct {
        const char* what;
        fs::path file;
        std::optional<std::string> password;
        Error expected;
    } cases[] = {
        {"wrong password", pki.file(TestIdentity::valid, IdentityFormat::p12WithPassword), "falsch",
         AppError::identityFile(Problem::wrongPassword)},
        {"wrong password, PEM", pki.file(TestIdentity::valid, IdentityFormat::pemWithPassword), "falsch",
         AppError::identityFile(Problem::wrongPassword)},
        {"nobody to ask", pki.file(TestIdentity::valid, IdentityFormat::p12WithPassword), std::nullopt,
         AppError::identityFile(Problem::passwordUnavailable)},
        {"certificate only, PEM", certificateOnly, std::nullopt, AppError::identityFile(Problem::noPrivateKey)},
        {"certificate only, DER", derCertificate, std::nullopt, AppError::identityFile(Problem::noPrivateKey)},
        {"PKCS#12 without key", p12WithoutKey, std::nullopt, AppError::identityFile(Problem::noPrivateKey)},
        {"key of another certificate", pki.installMismatchedKey(files.path(), "mismatch.pem"), std::nullopt,
         AppError::identityFile(Problem::keyMismatch)},
        {"text", files / "text.p12", std::nullopt, AppError::identityFile(Problem::notIdentityFile)},
        {"empty", files / "empty.pem", std::nullopt, AppError::identityFile(Problem::notIdentityFile)},
        {"a folder", files / "folder.p12", std::nullopt, AppError::identityFile(Problem::notIdentityFile)},
        {"expired", pki.file(TestIdentity::expired, IdentityFormat::pem), std::nullopt,
         AppError::identityExpired(formatLocalDate(pki.notAfter(TestIdentity::expired), "%d.%m.%Y"))},
        {"missing", files / "missing.p12", std::nullopt, SystemError::posix(ENOENT)},
    };
    // All cases share one store. Comparing the snapshot after each case shows that no failure,
    // early or late, wrote, renamed or removed anything. Every error must also yield a non-empty
    // user message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = import(c.file, c.password);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected) << debugDescription(result.error());
        EXPECT_FALSE(userMessage(result.error()).empty());
        EXPECT_EQ(snapshot(store), before);
    }
}

TEST_F(IdentityImportTest, SaysWhatTheIdentityChoiceWillTake) {
    // The store starts with the longer-lasting valid identity as buero.p12, which each later
    // import is measured against.
    pki.install(TestIdentity::validLonger, IdentityFormat::p12, store, "buero.p12");

    // Valid, but the one in the store lasts longer: stored, not taken.
    auto shorter = import(pki.file(TestIdentity::valid, IdentityFormat::pem));
    ASSERT_TRUE(shorter);
    EXPECT_FALSE(shorter.value().chosen);
    EXPECT_EQ(shorter.value().chosenInstead, "buero.p12");

    // Another issuer is stored too, but never taken, however long it lasts.
    auto foreign = import(pki.file(TestIdentity::lowercaseIssuer, IdentityFormat::pem));
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(foreign.value().issuedByClientCA);
    EXPECT_EQ(foreign.value().issuerCommonName, "backup client ca");
    EXPECT_FALSE(foreign.value().chosen);

    auto longest = import(pki.file(TestIdentity::farFuture, IdentityFormat::pem));
    ASSERT_TRUE(longest);
    EXPECT_TRUE(longest.value().chosen);
    // The store's own choice, evaluated now, must name the same file that the import reported as
    // chosen.
    EXPECT_EQ(clientIdentity(store, std::chrono::system_clock::now()).value().name,
              longest.value().storedAs.filename().string());
    // Four files: buero.p12 plus the three imported identities, including the foreign one.
    EXPECT_EQ(snapshot(store).size(), 4u);

    // The same certificate again, from another format: nothing new is written.
    auto again = import(pki.file(TestIdentity::validLonger, IdentityFormat::pem));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again.value().alreadyStored);
    EXPECT_EQ(again.value().storedAs, store / "buero.p12");
    EXPECT_FALSE(again.value().chosen);
    EXPECT_EQ(snapshot(store).size(), 4u);
}

// The name comes from the certificate, which anyone can fill in: it must never leave the
// folder, hide the file or collide for two certificates of one subject.
TEST(IdentityFileNameTest, StaysInsideTheFolder) {
    // Only the first 16 of the 64 hex digits appear in the expected names.
    const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Each run of unsafe characters becomes one hyphen: the two-byte ü, the newline and the slash.
    // Leading dots and separators are dropped, underscores are kept, subjects are cut to 40
    // characters, and an empty or ".." subject falls back to a fixed word.
    const std::pair<std::string, std::string> cases[] = {
        {"Valid Client", "Valid-Client-0123456789abcdef.pem"},
        {"Kasse B\u00fcro 1", "Kasse-B-ro-1-0123456789abcdef.pem"},
        {"../../.ssh/authorized_keys", "ssh-authorized_keys-0123456789abcdef.pem"},
        {"..", "identitaet-0123456789abcdef.pem"},
        {"", "identitaet-0123456789abcdef.pem"},
        {".hidden", "hidden-0123456789abcdef.pem"},
        {std::string(60, 'x'), std::string(40, 'x') + "-0123456789abcdef.pem"},
        {"a\nb/c", "a-b-c-0123456789abcdef.pem"},
    };
    for (const auto& [subject, expected] : cases)
        EXPECT_EQ(identityFileName(subject, digest), expected) << subject;
    // Digests that differ only in their first hex digit give different names, so two certificates
    // with the same subject cannot overwrite each other.
    EXPECT_NE(identityFileName("Kasse", digest), identityFileName("Kasse", "f" + digest.substr(1)));
}

// The user learns whether the program will present the certificate (a wrong verdict sends them
// looking in the wrong place), that the stored copy has no password, and that the original
// can go, unless the original is the stored copy.
TEST(IdentityImportTextTest, SaysWhetherTheIdentityWillBeUsed) {
    // No import runs here. describeIdentityImport works only from the fields set by hand on these
    // values.
    IdentityImport chosen;
    chosen.storedAs = "/home/anna/.local/share/de.vendaro.Backup/identities/Kasse-1-0123456789abcdef.pem";
    chosen.subjectCommonName = "Kasse 1";
    chosen.issuerCommonName = "Backup Client CA";
    chosen.issuedByClientCA = true;
    // Date::max is expected to render as unlimited validity rather than as a calendar date.
    chosen.notAfter = Date::max();
    chosen.chosen = true;
    chosen.source = "/media/stick/Kasse 1.p12";

    IdentityImport foreign = chosen;
    foreign.issuerCommonName = "backup client ca";
    foreign.issuedByClientCA = false;
    foreign.chosen = false;
    // chosenInstead is set, but the expected text gives only the issuer reason, so that reason
    // takes precedence over naming another file.
    foreign.chosenInstead = "buero.p12";

    IdentityImport outlasted = chosen;
    outlasted.chosen = false;
    outlasted.chosenInstead = "buero.p12";
    // alreadyStored switches the headline to say the certificate was already in the store.
    outlasted.alreadyStored = true;
    // With an empty source, the closing line about deleting the original file is left out.
    outlasted.source.clear(); // the store's own file was given

    const std::pair<IdentityImport, std::string> cases[] = {
        {chosen, "Zertifikat importiert: Kasse 1\n"
                 "  Aussteller: Backup Client CA\n"
                 "  G\u00fcltig bis: unbegrenzt\n"
                 "  Datei: /home/anna/.local/share/de.vendaro.Backup/identities/Kasse-1-0123456789abcdef.pem\n"
                 "  Wird f\u00fcr die Verbindung zum Server verwendet.\n"
                 "  Die Kopie im Zertifikatsordner hat kein Passwort, damit das Programm sie ohne R\u00fcckfrage "
                 "lesen kann; nur dieses Benutzerkonto darf sie lesen.\n"
                 "  Die Originaldatei /media/stick/Kasse 1.p12 wird nicht mehr gebraucht und kann gel\u00f6scht "
                 "werden.\n"},
        {foreign, "Zertifikat importiert: Kasse 1\n"
                  "  Aussteller: backup client ca \u2013 nicht \u201eBackup Client CA\u201c\n"
                  "  G\u00fcltig bis: unbegrenzt\n"
                  "  Datei: /home/anna/.local/share/de.vendaro.Backup/identities/Kasse-1-0123456789abcdef.pem\n"
                  "  Wird nicht verwendet: Nur Zertifikate von \u201eBackup Client CA\u201c werden verwendet. Bitte "
                  "ein solches bei der "
                  "Administration anfordern.\n"
                  "  Die Kopie im Zertifikatsordner hat kein Passwort, damit das Programm sie ohne R\u00fcckfrage "
                  "lesen kann; nur dieses Benutzerkonto darf sie lesen.\n"
                  "  Die Originaldatei /media/stick/Kasse 1.p12 wird nicht mehr gebraucht und kann gel\u00f6scht "
                  "werden.\n"},
        {outlasted, "Zertifikat ist bereits im Zertifikatsordner: Kasse 1\n"
                    "  Aussteller: Backup Client CA\n"
                    "  G\u00fcltig bis: unbegrenzt\n"
                    "  Datei: /home/anna/.local/share/de.vendaro.Backup/identities/Kasse-1-0123456789abcdef.pem\n"
                    "  Wird nicht verwendet: Verwendet wird weiterhin buero.p12, das mindestens so lange "
                    "g\u00fcltig ist.\n"
                    "  Die Kopie im Zertifikatsordner hat kein Passwort, damit das Programm sie ohne R\u00fcckfrage "
                    "lesen kann; nur dieses Benutzerkonto darf sie lesen.\n"},
    };
    // The whole text is compared exactly, including line order, indentation and the trailing
    // newline.
    for (const auto& [import, expected] : cases)
        EXPECT_EQ(describeIdentityImport(import), expected);
}

} // namespace
} // namespace vendaro
