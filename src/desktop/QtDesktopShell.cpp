/*
 * Implements DesktopShell with Qt. Folder choice, alerts and the About box are modal dialogs shown
 * through runInFront. Opening and revealing paths go to the functions held in fileViewer_, and
 * quit ends the Qt event loop.
 */
#include "desktop/QtDesktopShell.h"

#include "base/ProductIdentity.h"
#include "desktop/FrontDialog.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace vendaro {

namespace {

const QString kAppName = QString::fromUtf8(kProductName);
const QString kAppIconName = QString::fromUtf8(kProgramIdentifier);

} // namespace

QtDesktopShell::QtDesktopShell(FileViewerCalls fileViewer, QIcon appIcon)
    : fileViewer_(std::move(fileViewer)), appIcon_(std::move(appIcon)) {
    QApplication::setQuitOnLastWindowClosed(false);
}

QtDesktopShell::~QtDesktopShell() = default;

void QtDesktopShell::openURL(const std::filesystem::path& path) {
    // An unset function makes the call a no-op; revealInFileViewer below does the same.
    if (fileViewer_.open)
        fileViewer_.open(path);
}

void QtDesktopShell::revealInFileViewer(const std::filesystem::path& path) {
    if (fileViewer_.reveal)
        fileViewer_.reveal(path);
}

std::optional<std::filesystem::path> QtDesktopShell::chooseFolder(const std::string& message,
                                                                  const std::filesystem::path& startFolder) {
    QFileDialog dialog(nullptr, QString::fromStdString(message));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Auswählen"));
    dialog.setDirectory(QString::fromStdString(startFolder.string()));
    if (runInFront(dialog) != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    // Cancel, or an accepted dialog with nothing selected, yields nullopt; otherwise the first
    // selection is the folder.
    if (chosen.isEmpty())
        return std::nullopt;
    return std::filesystem::path(chosen.first().toStdString());
}

void QtDesktopShell::showAlert(const std::string& message, const std::string& informativeText) {
    // The window title is the product name, and message and informativeText become the box's
    // texts.
    QMessageBox box(QMessageBox::Warning, kAppName, QString(), QMessageBox::Ok);
    setPlainMessageTexts(box, message, informativeText);
    runInFront(box);
}

void QtDesktopShell::showAbout(const std::string& title, const std::string& text) {
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(title));
    setPlainMessageTexts(box, title, text);
    // The theme icon named after the program identifier comes first, with appIcon_ as the
    // fallback. If both are null, the box keeps its default icon.
    const QIcon icon = QIcon::fromTheme(kAppIconName, appIcon_);
    if (!icon.isNull()) {
        box.setIconPixmap(icon.pixmap(64, 64));
        box.setWindowIcon(icon);
    }
    // One Close button with accept role; runInFront's result is ignored because the box only
    // informs.
    box.addButton(QStringLiteral("Schließen"), QMessageBox::AcceptRole);
    runInFront(box);
}

void QtDesktopShell::quit() {
    // With quit on last window closed turned off, this call ends the event loop.
    QCoreApplication::quit();
}

} // namespace vendaro
