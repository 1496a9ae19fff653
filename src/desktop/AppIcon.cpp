/*
 * Chooses the icon a notification carries by trying, in turn, the installed package's icon, an SVG
 * in one of Qt's theme search folders, and a PNG it draws and writes into a private folder under
 * the runtime folder. It falls back to the bare name whenever a step cannot be taken. The PNG is
 * drawn and written again on every call that gets that far.
 */
#include "desktop/AppIcon.h"

#include "base/FileOps.h"
#include "desktop/StatusIcon.h"

#include <QBuffer>
#include <QIcon>
#include <QImage>

#include <cerrno>

#include <sys/stat.h>

namespace vendaro {

namespace {

const std::filesystem::path kScalableApp =
    std::filesystem::path("hicolor/scalable/apps") / (std::string(kProgramIdentifier) + ".svg");

bool isFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

} // namespace

std::filesystem::path installedAppIconFile(const std::filesystem::path& executableFolder) {
    return executableFolder.parent_path() / "share/icons" / kScalableApp;
}

QString notificationAppIcon(const std::filesystem::path& executableFolder, const std::filesystem::path& runtimeFolder) {
    if (isFile(installedAppIconFile(executableFolder)))
        return QString::fromLatin1(kAppIconName);
    for (const QString& root : QIcon::themeSearchPaths()) {
        const auto candidate = std::filesystem::path(root.toStdString()) / kScalableApp;
        // Relative search paths are passed over, since only an absolute path is of use to another
        // process.
        if (candidate.is_absolute() && isFile(candidate))
            return QString::fromStdString(candidate.lexically_normal().string());
    }
    if (runtimeFolder.empty())
        return QString::fromLatin1(kAppIconName);

    const auto folder = runtimeFolder / kAppIconName;
    // 0700 whatever the umask; an existing folder keeps its mode.
    if (createPrivateDirectories(folder))
        return QString::fromLatin1(kAppIconName);
    const QImage image = renderOutlinedStatusIcon(false, 64, 1.0);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return QString::fromLatin1(kAppIconName);
    const auto file = folder / "notification-icon.png";
    if (writeFileAtomically(file, std::string_view(png.constData(), static_cast<std::size_t>(png.size()))))
        return QString::fromLatin1(kAppIconName);
    return QString::fromStdString(file.string());
}

} // namespace vendaro
