#pragma once

namespace vendaro {

// The program's names, each written once.

// The reverse-domain identifier: the folder name under the XDG base directories, the desktop
// entry's and the icons' names, the D-Bus application name.
inline constexpr const char* kProgramIdentifier = "de.vendaro.Backup";
// The name the user sees: menu, notifications, About box, desktop entry.
inline constexpr const char* kProductName = "Vendaro Backup";
// The start of every line the program writes to the system log.
inline constexpr const char* kLogPrefix = "Halvora: ";

} // namespace vendaro
