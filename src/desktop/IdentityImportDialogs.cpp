/*
 * Supplies the Qt pieces of the certificate import flow and the import step itself.
 * identityImportDialogs packs a file chooser, a password dialog, an import bound to the store
 * folder and a result box into IdentityImportFlow::Parts, which the flow then calls.
 * importIdentityFile wraps the flow's password prompt so that it can tell a cancelled prompt from
 * other password failures. It then runs importIdentity and maps the outcome or error to an
 * IdentityImportAttempt. Each dialog blocks in runInFront until it is closed.
 */
#include "desktop/IdentityImportDialogs.h"

#include "base/ProductIdentity.h"
#include "desktop/FrontDialog.h"
#include "errors/Error.h"
#include "platform/IdentityImport.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <variant>

namespace vendaro {

namespace {

const QString kAppName = QString::fromUtf8(kProductName);

std::optional<std::filesystem::path> chooseIdentityFile(const std::filesystem::path& startFolder) {
    QFileDialog dialog(nullptr, QStringLiteral("Client-Zertifikat importieren"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilters({QStringLiteral("Zertifikate (*.p12 *.pfx *.pem)"), QStringLiteral("Alle Dateien (*)")});
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Importieren"));
    dialog.setDirectory(QString::fromStdString(startFolder.string()));
    // Cancel and an accepted dialog with no selection both mean no file. The mode allows only one
    // existing file, so the first selection is the answer.
    if (runInFront(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().first().toStdString());
}

std::optional<std::string> askIdentityPassword(const std::filesystem::path& file, bool retry) {
    QInputDialog dialog;
    dialog.setWindowTitle(kAppName);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Password);
    const QString name = QString::fromStdString(file.filename().string());
    // On a retry the label opens with a wrong-password line, so the flow can ask again after a
    // failed attempt. The file's bare name fills the placeholder.
    dialog.setLabelText((retry ? QStringLiteral("Das Passwort ist falsch.\n") : QString()) +
                        QStringLiteral("Passwort f\u00fcr \u201e%1\u201c:").arg(name));
    dialog.setOkButtonText(QStringLiteral("Importieren"));
    dialog.setCancelButtonText(QStringLiteral("Abbrechen"));
    if (runInFront(dialog) != QDialog::Accepted)
        return std::nullopt;
    // An empty entry is still returned as a password; only cancel gives nullopt.
    return dialog.textValue().toStdString();
}

void showImportResult(const IdentityImportResult& result) {
    QMessageBox box(result.success ? QMessageBox::Information : QMessageBox::Warning, kAppName, QString(),
                    QMessageBox::Ok);
    setPlainMessageTexts(box, result.message, result.details);
    runInFront(box);
}

} // namespace

IdentityImportAttempt importIdentityFile(const std::filesystem::path& file, const std::filesystem::path& storeFolder,
                                         const IdentityImportFlow::PasswordPrompt& askPassword) {
    bool cancelled = false;
    // Each call records whether this prompt gave no password, through cancel or an empty
    // askPassword. The last call decides. If the importer never asks, cancelled stays false.
    const PasswordPrompt prompt = [&askPassword, &cancelled]() -> std::optional<std::string> {
        auto password = askPassword ? askPassword() : std::nullopt;
        cancelled = !password;
        return password;
    };
    const auto imported = importIdentity(file, storeFolder, std::chrono::system_clock::now(), prompt);
    if (imported)
        return {.status = IdentityImportAttempt::Status::imported,
                .willBeUsed = imported.value().chosen,
                .text = describeIdentityImport(imported.value())};
    IdentityImportAttempt failure{.status = IdentityImportAttempt::Status::failed,
                                  .text = userMessage(imported.error())};
    // Only an AppError of kind identityFile refines the status. wrongPassword lets the flow ask
    // again. passwordUnavailable becomes passwordNotGiven only when the prompt itself returned
    // nothing. Every other error stays failed with its user message.
    if (const auto* own = std::get_if<AppError>(&imported.error());
        own && own->kind() == AppError::Kind::identityFile) {
        if (own->identityFileProblem() == AppError::IdentityFileProblem::wrongPassword)
            failure.status = IdentityImportAttempt::Status::wrongPassword;
        else if (own->identityFileProblem() == AppError::IdentityFileProblem::passwordUnavailable && cancelled)
            failure.status = IdentityImportAttempt::Status::passwordNotGiven;
    }
    return failure;
}

IdentityImportFlow::Parts identityImportDialogs(std::filesystem::path storeFolder, std::filesystem::path startFolder,
                                                std::function<void()> startSync) {
    // Both folders are captured by value, so the lambdas stay valid after this call returns.
    return {.chooseFile = [startFolder] { return chooseIdentityFile(startFolder); },
            .askPassword = askIdentityPassword,
            .import =
                [storeFolder](const std::filesystem::path& file, const IdentityImportFlow::PasswordPrompt& ask) {
                    return importIdentityFile(file, storeFolder, ask);
                },
            .showResult = showImportResult,
            .startSync = std::move(startSync)};
}

} // namespace vendaro
