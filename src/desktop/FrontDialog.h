#pragma once

#include <QString>

#include <string>

class QDialog;

namespace vendaro {

// Runs a dialog modally in front of every other window. The dialog is raised once it is on
// screen: before that, the window manager has nothing to raise.
int runInFront(QDialog& dialog);

// QMessageBox guesses the format of its informative text; texts that hold "<" or "&" (error
// descriptions, paths) must read as they are, their line breaks and empty lines included.
QString plainAsRichText(const std::string& plain);

} // namespace vendaro
