#pragma once

#include "base/Date.h"
#include "net/ClientIdentity.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace vendaro {

// The identity store: $XDG_DATA_HOME/de.vendaro.Backup/identities/ (default
// ~/.local/share/...), one identity per file, *.p12 / *.pfx without password or *.pem holding
// a certificate and its private key.
std::filesystem::path identityStoreFolder();

// Every identity in folder, in the byte order of the file names. A file that cannot be read
// or parsed, or whose key does not belong to its certificate, is skipped. The certificate
// and key come back as PEM text for the TLS handshake.
//
// Safe from any thread. Parsed files are remembered by path, inode, size and modification
// and change times, so a call costs a directory listing and a stat per file; a file added,
// removed or replaced counts from the next call on.
std::vector<IdentityCandidate> loadIdentityCandidates(const std::filesystem::path& folder);

// The identity to present to the server, or none: selectClientIdentity over the folder.
std::optional<ClientIdentity> clientIdentity(const std::filesystem::path& folder, Date now);

} // namespace vendaro
