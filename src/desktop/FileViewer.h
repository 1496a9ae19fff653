#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <filesystem>

namespace vendaro {

// The user's file viewer. reveal() asks the file manager (org.freedesktop.FileManager1 on the
// session bus) to show a file with it selected; where no file manager offers that, or the call
// fails, the containing folder is opened instead. open() hands a file or folder to its default
// application.
//
// Main thread only. Neither call blocks: the D-Bus call is answered later, and
// QDesktopServices::openUrl only starts xdg-open (which reports nothing back).
class FileViewer final : public QObject {
    Q_OBJECT
public:
    explicit FileViewer(QDBusConnection sessionBus, QObject* parent = nullptr);

    void reveal(const std::filesystem::path& path);
    void open(const std::filesystem::path& path);

    // The file URL of a local path, percent-encoded from the path's bytes, so that a name
    // which is not valid UTF-8 still names the same file on the other side. (A QUrl would
    // turn such bytes into replacement characters.)
    static QString fileUri(const std::filesystem::path& path);

private:
    QDBusConnection bus_;
};

} // namespace vendaro
