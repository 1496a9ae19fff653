#pragma once

#include "ui/DesktopShell.h"

#include <QIcon>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vendaro {

// The desktop side of the menu commands: Qt dialogs, the file viewer through the functions
// given at construction, and the end of the event loop.
//
// A tray agent has no window of its own, so every dialog is a top-level window that is raised
// and activated once it is on screen, on the current desktop. The dialogs run modally
// (exec()); the event loop keeps running meanwhile. Where the platform theme offers a native
// folder chooser (the desktop portal, GTK), Qt uses it with the same title, start folder and
// button label.
//
// Closing a dialog never ends the program: the constructor turns off Qt's quit on closing the
// last window, which would otherwise end a tray agent whose only window was that dialog.
//
// Main thread only.
class QtDesktopShell final : public DesktopShell {
public:
    struct FileViewerCalls {
        std::function<void(const std::filesystem::path&)> open;
        std::function<void(const std::filesystem::path&)> reveal;
    };

    // appIcon is shown in the About box when the icon theme has none named "de.vendaro.Backup".
    QtDesktopShell(FileViewerCalls fileViewer, QIcon appIcon);
    ~QtDesktopShell() override;

    void openURL(const std::filesystem::path& path) override;
    void revealInFileViewer(const std::filesystem::path& path) override;
    std::optional<std::filesystem::path> chooseFolder(const std::string& message,
                                                      const std::filesystem::path& startFolder) override;
    void showAlert(const std::string& message, const std::string& informativeText) override;
    void showAbout(const std::string& title, const std::string& text) override;
    void quit() override;

private:
    FileViewerCalls fileViewer_;
    QIcon appIcon_;
};

} // namespace vendaro
