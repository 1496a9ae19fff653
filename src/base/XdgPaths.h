#pragma once

#include "base/ProductIdentity.h"

#include <filesystem>

namespace vendaro {

// XDG base directories of the current user, read from the environment each time.
std::filesystem::path homeDirectory();
std::filesystem::path configHome();       // $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path dataHome();         // $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path stateHome();        // $XDG_STATE_HOME, else ~/.local/state
std::filesystem::path runtimeDirectory(); // $XDG_RUNTIME_DIR, else empty

// The DOWNLOAD entry of user-dirs.dirs in configDir, resolved against home; ~/Downloads
// when there is none or when it names the home folder itself (a disabled entry).
std::filesystem::path downloadsFolder(const std::filesystem::path& home, const std::filesystem::path& configDir);

} // namespace vendaro
