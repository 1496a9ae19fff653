#include "platform/IdentityImport.h"

#include "base/AsciiText.h"

#include "base/FileOps.h"
#include "base/RegularFile.h"
#include "platform/IdentityFile.h"
#include "platform/IdentityStore.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vendaro {

namespace {

// Only regular files are read: a FIFO or device named by mistake must not block or flood.
Result<std::string> readIdentityFile(const std::filesystem::path& file) {
    RegularFileRead read = readRegularFile(file, kMaxIdentityFileSize);
    if (read.error == std::errc::invalid_argument || read.error == std::errc::file_too_large)
        return AppError::identityFile(IdentityFileProblem::notIdentityFile);
    if (read.error)
        return SystemError::posix(read.error.value());
    return std::move(read.contents);
}

AppError storeUnusable(const std::filesystem::path& folder, int error) {
    return AppError::identityStore(folder.string(), SystemError::posix(error).description);
}

// The folder with mode 0700, also when it was there already with a wider one: private keys
// go there. Missing parents are made 0700 too.
Status prepareStore(const std::filesystem::path& folder) {
    if (const std::error_code error = createPrivateDirectories(folder))
        return storeUnusable(folder, error.value());
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return storeUnusable(folder, errno);
    struct stat info {};
    int failed = ::fstat(fd, &info) != 0 ? errno : 0;
    // The mode is set, not masked: mkdir's 0700 lost to no umask, and a store made by hand
    // with 0755 or 0777 is closed.
    if (!failed && (info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        failed = errno;
    ::close(fd);
    if (failed)
        return storeUnusable(folder, failed);
    return success();
}

} // namespace

std::string identityFileName(const std::string& subjectCommonName, const std::string& sha256Fingerprint) {
    constexpr std::size_t maxSubject = 40;
    std::string subject;
    for (const char c : subjectCommonName) {
        const char kept = isAsciiAlphanumeric(c) || c == '_' ? c : '-';
        if (kept == '-' && (subject.empty() || subject.back() == '-'))
            continue; // no leading dash, no runs
        subject += kept;
        if (subject.size() == maxSubject)
            break;
    }
    while (!subject.empty() && subject.back() == '-')
        subject.pop_back();
    if (subject.empty())
        subject = "identitaet";

    std::string digest;
    for (const char c : sha256Fingerprint) {
        if (isLowerHexDigit(c))
            digest += c;
        if (digest.size() == 16)
            break;
    }
    return subject + "-" + (digest.empty() ? std::string("0") : digest) + ".pem";
}

Result<IdentityImport> importIdentity(const std::filesystem::path& file, const std::filesystem::path& storeFolder,
                                      Date now, const PasswordPrompt& askPassword) {
    auto contents = readIdentityFile(file);
    if (!contents)
        return contents.error();
    auto decoded = decodeIdentityFile(contents.value(), IdentityFileFormat::detect, askPassword);
    if (!decoded)
        return decoded.error();
    IdentityCandidate candidate = std::move(decoded.value().candidate);

    // An unreadable expiry never expires, as in the identity choice.
    if (candidate.notAfter && !(*candidate.notAfter > now))
        return AppError::identityExpired(formatLocalDate(*candidate.notAfter, "%d.%m.%Y"));

    if (auto prepared = prepareStore(storeFolder); !prepared)
        return prepared.error();

    IdentityImport result;
    result.source = file;
    result.subjectCommonName = decoded.value().subjectCommonName;
    result.issuerCommonName = candidate.issuerCommonName;
    result.issuedByClientCA = candidate.issuerCommonName == kClientCAName;
    result.notAfter = candidate.notAfter;

    std::vector<IdentityCandidate> store = loadIdentityCandidates(storeFolder);
    const auto same = std::find_if(store.begin(), store.end(), [&](const IdentityCandidate& stored) {
        return stored.identity.certificatePem == candidate.identity.certificatePem;
    });
    if (same != store.end()) {
        result.alreadyStored = true;
        result.storedAs = storeFolder / same->identity.name;
        std::error_code error;
        if (std::filesystem::equivalent(file, result.storedAs, error))
            result.source.clear(); // the store's own copy was given: nothing to delete
        candidate.identity.name = same->identity.name;
    } else {
        candidate.identity.name = identityFileName(result.subjectCommonName, decoded.value().sha256Fingerprint);
        result.storedAs = storeFolder / candidate.identity.name;
        const std::string pem = candidate.identity.certificatePem + candidate.identity.privateKeyPem;
        if (auto error = writeFileAtomically(result.storedAs, pem))
            return storeUnusable(storeFolder, error.value());
        // A file under the same name (this certificate, but unreadable before) is replaced.
        std::erase_if(store,
                      [&](const IdentityCandidate& stored) { return stored.identity.name == candidate.identity.name; });
        const auto place = std::lower_bound(
            store.begin(), store.end(), candidate.identity.name,
            [](const IdentityCandidate& stored, const std::string& name) { return stored.identity.name < name; });
        store.insert(place, candidate);
    }

    const auto choice = selectClientIdentity(store, now);
    // The same certificate may stand in the store under another name too.
    result.chosen = choice && choice->certificatePem == candidate.identity.certificatePem;
    if (choice && !result.chosen)
        result.chosenInstead = choice->name;
    return result;
}

std::string describeIdentityImport(const IdentityImport& import) {
    const std::string subject = import.subjectCommonName.empty() ? "(ohne Namen)" : import.subjectCommonName;
    std::string text = import.alreadyStored ? "Zertifikat ist bereits im Zertifikatsordner: " + subject + "\n"
                                            : "Zertifikat importiert: " + subject + "\n";
    text += "  Aussteller: " + import.issuerCommonName.value_or("(unbekannt)");
    if (!import.issuedByClientCA)
        text += std::string(" \u2013 nicht \u201e") + kClientCAName + "\u201c";
    text += "\n";
    // A Date cannot hold the years far ahead some certificates name; they are the latest date.
    text += "  G\u00fcltig bis: " +
            (import.notAfter && *import.notAfter != Date::max() ? formatLocalDate(*import.notAfter, "%d.%m.%Y, %H:%M")
                                                                : "unbegrenzt") +
            "\n";
    text += "  Datei: " + import.storedAs.string() + "\n";
    if (import.chosen)
        text += "  Wird f\u00fcr die Verbindung zum Server verwendet.\n";
    else if (!import.issuedByClientCA)
        text += std::string("  Wird nicht verwendet: Nur Zertifikate von \u201e") + kClientCAName +
                "\u201c werden verwendet. Bitte ein solches bei der Administration anfordern.\n";
    else if (import.chosenInstead)
        text += "  Wird nicht verwendet: Verwendet wird weiterhin " + *import.chosenInstead +
                ", das mindestens so lange g\u00fcltig ist.\n";
    else
        text += "  Wird nicht verwendet.\n";
    // The agent reads the store unattended, so the copy cannot keep a password; the user
    // should know, and that the original (perhaps on a stick or in the mail) is not needed.
    text += "  Die Kopie im Zertifikatsordner hat kein Passwort, damit das Programm sie ohne R\u00fcckfrage lesen "
            "kann; nur dieses Benutzerkonto darf sie lesen.\n";
    if (!import.source.empty())
        text += "  Die Originaldatei " + import.source.string() +
                " wird nicht mehr gebraucht und kann gel\u00f6scht werden.\n";
    return text;
}

} // namespace vendaro
