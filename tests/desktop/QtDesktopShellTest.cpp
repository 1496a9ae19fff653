/*
 * Tests the shell's modal dialogs by driving them from a polling timer. whenShown arms a timer
 * that waits for the expected modal widget, runs checks on it and closes it, which lets the
 * shell's blocking call return. Each test therefore arms whenShown before calling the shell
 * method. The last test checks that closing the only window does not end the event loop.
 */
#include "desktop/QtDesktopShell.h"

#include "support/TempDir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace vendaro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs `inspect` on the modal dialog once it is on screen; `inspect` must close it.
template <typename Dialog> void whenShown(std::function<void(Dialog&)> inspect) {
    // The timer has no parent and deletes itself once it finds the dialog. It has to poll because
    // the dialog only appears after the shell's blocking call has started.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, inspect] {
        // Before the dialog shows, the active modal widget may be null or of another class;
        // qobject_cast then yields null and this tick is skipped.
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before inspect runs, so a later tick cannot run inspect a second time on the
        // same or a following dialog.
        poll->stop();
        poll->deleteLater();
        inspect(*dialog);
    });
    // Checks every 20 ms until the dialog is visible.
    poll->start(20);
}

QString plainText(const QString& html) {
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

// What a message box's label shows, read as the label reads its text: Qt 6.4 guesses the
// informative text's format, Qt 6.8 takes the box's.
QString shownText(QMessageBox& box, const char* labelName) {
    const auto* label = box.findChild<QLabel*>(QString::fromLatin1(labelName));
    if (!label)
        return QStringLiteral("<no label %1>").arg(QString::fromLatin1(labelName));
    // AutoText counts as rich only when Qt::mightBeRichText guesses so. Rich text goes through
    // QTextDocument so entities read as the user sees them, e.g. "&lt;a&amp;b&gt;" becomes
    // "<a&b>".
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    return rich ? plainText(label->text()) : label->text();
}

QtDesktopShell makeShell() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::darkBlue);
    // A 32×32 filled pixmap gives the shell a non-null icon, which the about box test checks
    // through iconPixmap.
    return QtDesktopShell({}, QIcon(pixmap));
}

TEST(QtDesktopShell, ChoosesOneFolderStartingWhereItIsTold) {
    TempDir temp;
    const fs::path start = temp.path() / "Downloads";
    const fs::path wanted = start / "vendaro_backup";
    fs::create_directories(wanted);
    QtDesktopShell shell = makeShell();

    bool inspected = false;
    whenShown<QFileDialog>([&](QFileDialog& dialog) {
        inspected = true;
        EXPECT_EQ(dialog.windowTitle(), "Ordner für die Datenbank-Backups wählen");
        EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
        EXPECT_FALSE(dialog.testOption(QFileDialog::ReadOnly)) << "new folders can be made";
        EXPECT_EQ(dialog.labelText(QFileDialog::Accept), "Auswählen");
        EXPECT_EQ(fs::path(dialog.directory().absolutePath().toStdString()), start);
        dialog.selectFile(QString::fromStdString(wanted.string()));
        static_cast<QDialog&>(dialog).accept();
    });
    // chooseFolder blocks until the dialog is closed, so inspected has been set by the time it
    // returns.
    const auto chosen = shell.chooseFolder("Ordner für die Datenbank-Backups wählen", start);
    EXPECT_TRUE(inspected);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, wanted);

    // Rejecting the dialog must yield an empty result rather than the start folder.
    whenShown<QFileDialog>([](QFileDialog& dialog) { static_cast<QDialog&>(dialog).reject(); });
    EXPECT_FALSE(shell.chooseFolder("Ordner für die Berichte wählen", start)) << "cancelled";
}

TEST(QtDesktopShell, AlertIsAWarningWithOneButtonAndPlainTexts) {
    QtDesktopShell shell = makeShell();
    bool inspected = false;
    whenShown<QMessageBox>([&](QMessageBox& box) {
        inspected = true;
        EXPECT_EQ(box.icon(), QMessageBox::Warning);
        EXPECT_EQ(box.buttons().size(), 1);
        // The "<", "&" and quotes in the texts check that they are shown literally and not taken
        // as markup.
        EXPECT_EQ(shownText(box, "qt_msgbox_label"), "„Beim Anmelden starten“ <a&b> konnte nicht geändert werden.");
        EXPECT_EQ(shownText(box, "qt_msgbox_informativelabel"), "Datei <~/.config/a&b> nicht schreibbar");
        box.buttons().first()->click();
    });
    shell.showAlert("„Beim Anmelden starten“ <a&b> konnte nicht geändert werden.",
                    "Datei <~/.config/a&b> nicht schreibbar");
    EXPECT_TRUE(inspected);
}

TEST(QtDesktopShell, AboutBoxHasTheTextTheIconAndOnlyClose) {
    QtDesktopShell shell = makeShell();
    bool inspected = false;
    whenShown<QMessageBox>([&](QMessageBox& box) {
        inspected = true;
        EXPECT_EQ(box.windowTitle(), "Vendaro Backup");
        EXPECT_EQ(shownText(box, "qt_msgbox_label"), "Vendaro Backup");
        EXPECT_EQ(shownText(box, "qt_msgbox_informativelabel"),
                  "Version 1.2 (Build 7)\n\nLädt <alles> & mehr\n\nServer: backup.example.de");
        EXPECT_FALSE(box.iconPixmap().isNull());
        ASSERT_EQ(box.buttons().size(), 1);
        EXPECT_EQ(box.buttons().first()->text(), "Schließen");
        box.buttons().first()->click();
    });
    shell.showAbout("Vendaro Backup", "Version 1.2 (Build 7)\n\nLädt <alles> & mehr\n\nServer: backup.example.de");
    EXPECT_TRUE(inspected);
}

// A tray agent's dialogs are its only windows: closing one must not end the program.
TEST(QtDesktopShell, ClosingTheOnlyDialogKeepsTheProgramRunning) {
    QtDesktopShell shell = makeShell();
    // Deferred until exec runs the event loop, so the dialog opens and closes inside that loop as
    // it would in the running program.
    QTimer::singleShot(0, [&shell] {
        whenShown<QMessageBox>([](QMessageBox& box) { box.buttons().first()->click(); });
        shell.showAlert("Hinweis", "Text");
        // Long enough for a quit that closing the window posted to arrive first.
        QTimer::singleShot(200, [] { QCoreApplication::exit(7); });
    });
    // Only the timer exits with 7. A quit posted when the last window closed would end exec first,
    // with another code.
    EXPECT_EQ(QApplication::exec(), 7);
}

} // namespace
} // namespace vendaro
