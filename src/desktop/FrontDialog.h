#pragma once

#include <QString>

#include <string>

class QDialog;
class QMessageBox;

namespace vendaro {

// Runs a dialog modally in front of every other window. The dialog is raised once it is on
// screen: before that, the window manager has nothing to raise.
int runInFront(QDialog& dialog);

// Plain text as markup that shows it as it is, its line breaks and empty lines included.
QString plainAsRichText(const std::string& plain);

// Gives a message box its text and informative text, both to be read as they are (error
// descriptions and paths hold "<" and "&"). Qt 6.4 guesses the informative text's format
// whatever the box's is, Qt 6.8 applies the box's format to it: both are given as markup, so
// that both versions show the same.
void setPlainMessageTexts(QMessageBox& box, const std::string& text, const std::string& informativeText);

} // namespace vendaro
