#include "desktop/FileViewer.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>

namespace vendaro {

namespace {

// Absolute, without "." or ".." and without a trailing "/": the parent of "/a/b/" is "/a".
std::filesystem::path normalized(const std::filesystem::path& path) {
    std::error_code error;
    auto result = std::filesystem::absolute(path, error).lexically_normal();
    if (error)
        result = path.lexically_normal();
    if (!result.has_filename() && result.has_relative_path())
        result = result.parent_path();
    return result;
}

void openFolderOf(const std::filesystem::path& path) {
    QDesktopServices::openUrl(FileViewer::fileUrl(path.parent_path()));
}

} // namespace

FileViewer::FileViewer(QDBusConnection sessionBus, QObject* parent) : QObject(parent), bus_(std::move(sessionBus)) {}

QUrl FileViewer::fileUrl(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    // Everything but the unreserved characters and "/" is escaped: what GLib and KIO decode.
    return QUrl::fromEncoded(
        "file://" + QUrl::toPercentEncoding(QByteArray(bytes.data(), qsizetype(bytes.size())), "/"), QUrl::StrictMode);
}

void FileViewer::reveal(const std::filesystem::path& path) {
    const auto absolute = normalized(path);
    if (!bus_.isConnected()) {
        openFolderOf(absolute);
        return;
    }
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QString::fromLatin1(fileUrl(absolute).toEncoded())} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [absolute](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        // No file manager owns the name (ServiceUnknown), or the one there failed.
        if (finished->isError())
            openFolderOf(absolute);
    });
}

void FileViewer::open(const std::filesystem::path& path) {
    QDesktopServices::openUrl(fileUrl(normalized(path)));
}

} // namespace vendaro
