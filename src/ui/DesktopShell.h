#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vendaro {

// What the menu commands need from the desktop: the file viewer, modal dialogs and the end of
// the program. Every dialog comes to the front and blocks until it is closed; events that
// arrive meanwhile are handled by the main loop as usual. Main queue only.
class DesktopShell {
public:
    virtual ~DesktopShell() = default;

    // Opens a folder in the file viewer, or a file with its default application.
    virtual void openURL(const std::filesystem::path& path) = 0;
    // Shows the file viewer with this file or folder selected (its folder where the file
    // viewer cannot select).
    virtual void revealInFileViewer(const std::filesystem::path& path) = 0;
    // A chooser for one directory, starting in startFolder, confirmed with "Auswählen";
    // none when cancelled.
    virtual std::optional<std::filesystem::path> chooseFolder(const std::string& message,
                                                              const std::filesystem::path& startFolder) = 0;
    // A warning with one button.
    virtual void showAlert(const std::string& message, const std::string& informativeText) = 0;
    // The About box: title, text and the button "Schließen".
    virtual void showAbout(const std::string& title, const std::string& text) = 0;
    // Ends the event loop: the quit command.
    virtual void quit() = 0;
};

} // namespace vendaro
