#include "desktop/FileViewer.h"

#include "base/NormalPath.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace vendaro {

namespace {

void openWithDesktop(const std::filesystem::path& path) {
    QDesktopServices::openUrl(QUrl(FileViewer::fileUri(path), QUrl::StrictMode));
}

} // namespace

FileViewer::FileViewer(QDBusConnection sessionBus, QObject* parent) : QObject(parent), bus_(std::move(sessionBus)) {}

QString FileViewer::fileUri(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    // Everything but the unreserved characters and "/" is escaped; GLib and KIO decode it all.
    // (QUrl::toPercentEncoding would take the bytes for UTF-8 text first.)
    const QByteArray raw(bytes.data(), qsizetype(bytes.size()));
    return QString::fromLatin1("file://" + raw.toPercentEncoding("/"));
}

void FileViewer::reveal(const std::filesystem::path& path) {
    const auto absolute = normalPath(path);
    if (!bus_.isConnected()) {
        openWithDesktop(absolute.parent_path());
        return;
    }
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{fileUri(absolute)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [absolute](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        // No file manager owns the name (ServiceUnknown), or the one there failed.
        if (finished->isError())
            openWithDesktop(absolute.parent_path());
    });
}

void FileViewer::open(const std::filesystem::path& path) {
    openWithDesktop(normalPath(path));
}

} // namespace vendaro
