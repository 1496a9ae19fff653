#pragma once

#include "base/Date.h"
#include "base/SystemLog.h"
#include "errors/Result.h"
#include "net/ClientIdentity.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace vendaro {

// The identity store: $XDG_DATA_HOME/de.vendaro.Backup/identities/ (default
// ~/.local/share/...), one identity per file, *.p12 / *.pfx without password or *.pem holding
// a certificate and its private key.
std::filesystem::path identityStoreFolder();

// Why a file of the store is not used. Like ssh with its keys, a file that others may read or
// write, or that belongs to another user, is not trusted with the office's identity.
enum class IdentitySkip {
    tooOpen,       // group or others have any access to it
    foreignOwner,  // not owned by the user
    needsPassword, // its key is protected; nobody is there to give the password
    unusable,      // unreadable, not an identity, or a key that does not belong to the certificate
};

struct SkippedIdentity {
    std::string name; // the file name in the store
    IdentitySkip reason;
};

struct IdentityStoreContents {
    std::vector<IdentityCandidate> candidates; // in the byte order of the file names
    std::vector<SkippedIdentity> skipped;      // the same order
};

// Every identity in folder, in the byte order of the file names, and the files skipped. A
// file skipped for its mode, owner or password gets one line in log ("Halvora: identity file
// <path> skipped: <reason>") when it is first seen in that state, not on every call. The
// certificate and key come back as PEM text for the TLS handshake.
//
// Safe from any thread. Parsed files are remembered by path, inode, size, mode, owner and
// modification and change times, so a call costs a directory listing and a stat per file; a
// file added, removed, replaced or given another mode counts from the next call on.
IdentityStoreContents readIdentityStore(const std::filesystem::path& folder, SystemLog& log);
std::vector<IdentityCandidate> loadIdentityCandidates(const std::filesystem::path& folder);

// The identity to present to the server: selectClientIdentity over the folder. None: the
// error says why, AppError::noIdentity when the store offers nothing at all, else the reason
// of the first file skipped for its mode, owner or password (which the user can mend).
Result<ClientIdentity> clientIdentity(const std::filesystem::path& folder, Date now, SystemLog& log);
Result<ClientIdentity> clientIdentity(const std::filesystem::path& folder, Date now);

// The system log under the program's ident, for callers that have no log of their own.
SystemLog& identityStoreLog();

} // namespace vendaro
