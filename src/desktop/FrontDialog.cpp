/*
 * Helpers that bring a dialog to the front and give message boxes plain text as escaped rich text.
 */
#include "desktop/FrontDialog.h"

#include <QDialog>
#include <QMessageBox>
#include <QTimer>

namespace vendaro {

int runInFront(QDialog& dialog) {
    dialog.setWindowModality(Qt::ApplicationModal);
    // The zero-delay timer fires inside exec()'s event loop, after the dialog is shown, so there
    // is a window to raise.
    QTimer::singleShot(0, &dialog, [&dialog] {
        dialog.raise();
        dialog.activateWindow();
    });
    return dialog.exec();
}

QString plainAsRichText(const std::string& plain) {
    // Escaping comes before the newline replacement, so the inserted "<br>" tags stay markup.
    return QStringLiteral("<qt>") +
           QString::fromStdString(plain).toHtmlEscaped().replace(u'\n', QStringLiteral("<br>")) +
           QStringLiteral("</qt>");
}

void setPlainMessageTexts(QMessageBox& box, const std::string& text, const std::string& informativeText) {
    box.setTextFormat(Qt::RichText);
    box.setText(plainAsRichText(text));
    box.setInformativeText(informativeText.empty() ? QString() : plainAsRichText(informativeText));
}

} // namespace vendaro
