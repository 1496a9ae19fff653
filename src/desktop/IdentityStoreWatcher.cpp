#include "desktop/IdentityStoreWatcher.h"

namespace vendaro {

IdentityStoreWatcher::IdentityStoreWatcher(std::filesystem::path storeFolder, std::filesystem::path topFolder,
                                           std::chrono::milliseconds settleTime, std::function<void()> onSettled)
    : storeFolder_(std::move(storeFolder)), topFolder_(std::move(topFolder)) {
    settled_.setSingleShot(true);
    settled_.setInterval(settleTime);
    connect(&settled_, &QTimer::timeout, this, std::move(onSettled));
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        watchExistingFolders(); // the store or a folder on its way may have appeared
        settled_.start();
    });
    watchExistingFolders();
}

// The store itself when it is there, and the nearest folder above it that is: the store's
// files change in the one, the store (or a folder on its way) appears in the other.
void IdentityStoreWatcher::watchExistingFolders() {
    const QStringList watched = watcher_.directories();
    const auto watch = [&](const std::filesystem::path& folder) {
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error))
            return false;
        if (const QString name = QString::fromStdString(folder.string()); !watched.contains(name))
            watcher_.addPath(name);
        return true;
    };
    watch(storeFolder_);
    for (std::filesystem::path folder = storeFolder_; folder != topFolder_ && folder.parent_path() != folder;) {
        folder = folder.parent_path();
        if (watch(folder))
            return;
    }
}

} // namespace vendaro
