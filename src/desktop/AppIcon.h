#pragma once

#include "base/ProductIdentity.h"

#include <QString>

#include <filesystem>

namespace vendaro {

// The program's icon for other processes: notification servers get an icon name or a file.

inline constexpr const char* kAppIconName = kProgramIdentifier;

// Where the installed package keeps the full-colour icon, beside the executable's folder
// (<prefix>/bin -> <prefix>/share/icons/hicolor/scalable/apps/de.vendaro.Backup.svg).
std::filesystem::path installedAppIconFile(const std::filesystem::path& executableFolder);

// The icon a notification carries. The name where the package is installed: the server finds
// it in the same system theme. Otherwise (a build run from its tree, the demo) the server
// could not resolve the name and would show its "missing image" icon, so it gets an absolute
// path: the SVG where Qt's theme search paths hold it, else the drawn figure written once as
// a PNG to <runtimeFolder>/de.vendaro.Backup/notification-icon.png (folder 0700, file 0600).
// The name when nothing can be written either. Main thread only (renders with Qt).
QString notificationAppIcon(const std::filesystem::path& executableFolder, const std::filesystem::path& runtimeFolder);

} // namespace vendaro
