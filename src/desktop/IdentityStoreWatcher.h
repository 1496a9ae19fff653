#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>

namespace vendaro {

// Tells when a certificate may have come into the client identity store from outside this
// agent (the command's --import-identity, a second start from the file manager). Watches the
// store folder and the nearest existing folder above it, up to topFolder, so that a store made
// after the start is seen too, and calls onSettled once changes have stopped for settleTime: an
// import's several writes make one call. A change near the store that is none of it (another
// program's file in the data home) costs a settle and the caller's check, nothing more.
// Qt's main thread only.
class IdentityStoreWatcher final : public QObject {
public:
    static constexpr std::chrono::milliseconds kSettleTime{1000};

    IdentityStoreWatcher(std::filesystem::path storeFolder, std::filesystem::path topFolder,
                         std::chrono::milliseconds settleTime, std::function<void()> onSettled);

private:
    void watchExistingFolders();

    const std::filesystem::path storeFolder_;
    const std::filesystem::path topFolder_;
    QFileSystemWatcher watcher_;
    QTimer settled_;
};

} // namespace vendaro
