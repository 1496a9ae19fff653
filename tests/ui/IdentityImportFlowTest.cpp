/*
 * Drives IdentityImportFlow through scripted callbacks. It checks how the flow turns import
 * attempts into a single shown result and a sync start, asks again for the password after a wrong
 * one, and shows nothing when the chooser or password dialog is cancelled. It also covers the menu
 * side: computeMenuModel offers the import item only when a stored error's kind means a missing or
 * unusable identity, and isUnusableIdentityKind decides which kinds those are. Recorder collects
 * every callback call. Its flow() binds the callbacks to that Recorder, so each test builds a
 * fresh Recorder that outlives the flow.
 */
#include "ui/IdentityImportFlow.h"
#include "errors/AppError.h"
#include "errors/Error.h"
#include "ui/MenuModel.h"
#include "ui/ShortenedText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace vendaro {
namespace {

using Status = IdentityImportAttempt::Status;

// The import as a script: each call takes the next attempt; a protected file asks for the
// password first and reports passwordNotGiven when the dialog is cancelled, as the real one does.
struct ScriptedImport {
    // When set, every import call first asks through the flow's prompt, so the password dialog
    // appears once per attempt.
    bool isProtected = false;
    // Handed out in order; the last attempt stays in the queue and answers every later call.
    std::deque<IdentityImportAttempt> attempts;
    // Each password the import received, nullopt standing for a cancelled dialog.
    std::vector<std::optional<std::string>> passwordsSeen;
};

struct Recorder {
    // The chooser's answer; set to nullopt to act as a cancelled chooser.
    std::optional<std::filesystem::path> chosen = std::filesystem::path("/home/anna/Downloads/kasse-1.p12");
    std::deque<std::optional<std::string>> typed; // what the password dialog returns, in turn
    std::vector<bool> retries;                    // the dialog's retry flag, per time it was shown
    // Every result passed to showResult; the cases expect one entry or none.
    std::vector<IdentityImportResult> shown;
    int chooserShown = 0;
    int syncs = 0;
    ScriptedImport import;

    // The callbacks capture this Recorder by pointer, so the returned flow must not outlive it.
    IdentityImportFlow flow() {
        return IdentityImportFlow({
            .chooseFile =
                [this] {
                    ++chooserShown;
                    return chosen;
                },
            .askPassword = [this](const std::filesystem::path&, bool retry) -> std::optional<std::string> {
                retries.push_back(retry);
                // A dialog shown with an empty queue acts as cancelled.
                if (typed.empty())
                    return std::nullopt;
                auto password = typed.front();
                typed.pop_front();
                return password;
            },
            .import =
                [this](const std::filesystem::path&, const IdentityImportFlow::PasswordPrompt& ask) {
                    // Like the real import, a protected file asks through the flow's prompt, which
                    // reaches askPassword. A cancelled prompt ends with passwordNotGiven before
                    // any scripted attempt is used.
                    if (import.isProtected) {
                        const auto password = ask();
                        import.passwordsSeen.push_back(password);
                        if (!password)
                            return IdentityImportAttempt{.status = Status::passwordNotGiven};
                    }
                    // front() needs a non-empty queue, and every case supplies at least one
                    // attempt. Keeping the last attempt lets "wrong every time" answer kWrong to
                    // each retry.
                    auto attempt = import.attempts.front();
                    if (import.attempts.size() > 1)
                        import.attempts.pop_front();
                    return attempt;
                },
            .showResult = [this](const IdentityImportResult& result) { shown.push_back(result); },
            .startSync = [this] { ++syncs; },
        });
    }
};

// The fields are the status, a flag that the cases show decides whether a sync starts, and the
// text passed on as the result's details.
const IdentityImportAttempt kUsed{Status::imported, true, "Zertifikat importiert: kasse-1\n"};
const IdentityImportAttempt kNotUsed{Status::imported, false,
                                     "Zertifikat importiert: fremd\n  Wird nicht verwendet.\n"};
// wrongPassword makes the flow open the password dialog again with its retry flag set.
const IdentityImportAttempt kWrong{Status::wrongPassword, false, "Das Passwort ist falsch."};
const IdentityImportAttempt kExpired{Status::failed, false, "Das Zertifikat ist abgelaufen."};

TEST(IdentityImportFlowTest, EachOutcomeOfTheImportShowsItsMessageAndRunsOnlyWithAUsableIdentity) {
    struct Case {
        const char* what;
        bool isProtected;
        std::deque<IdentityImportAttempt> attempts;
        std::deque<std::optional<std::string>> typed;
        std::vector<bool> expectedRetries; // one per password dialog shown
        std::optional<IdentityImportResult> expectedResult;
        // 1 when a sync starts; importFile is also expected to return true exactly then.
        int expectedSyncs;
    };
    // In "wrong every time" four passwords are queued but only three dialogs appear (retry false,
    // true, true). The flow gives up after three tries, "d" is never read, and kWrong's text
    // becomes the details. Both cancelled cases expect no result and no sync, even after a wrong
    // password.
    const std::vector<Case> cases = {
        {"unprotected, used",
         false,
         {kUsed},
         {},
         {},
         IdentityImportResult{true, "Das Client-Zertifikat wurde importiert.", kUsed.text},
         1},
        {"imported but another issuer's",
         false,
         {kNotUsed},
         {},
         {},
         IdentityImportResult{false, "Das Client-Zertifikat wurde importiert, wird aber nicht verwendet.",
                              kNotUsed.text},
         0},
        {"expired",
         false,
         {kExpired},
         {},
         {},
         IdentityImportResult{false, "Zertifikat aus kasse-1.p12 nicht importiert.", kExpired.text},
         0},
        {"protected, right password",
         true,
         {kUsed},
         {"geheim"},
         {false},
         IdentityImportResult{true, "Das Client-Zertifikat wurde importiert.", kUsed.text},
         1},
        {"wrong once, then right",
         true,
         {kWrong, kUsed},
         {"falsch", "geheim"},
         {false, true},
         IdentityImportResult{true, "Das Client-Zertifikat wurde importiert.", kUsed.text},
         1},
        {"wrong every time",
         true,
         {kWrong},
         {"a", "b", "c", "d"},
         {false, true, true},
         IdentityImportResult{false, "Zertifikat aus kasse-1.p12 nicht importiert.", kWrong.text},
         0},
        {"password dialog cancelled", true, {kUsed}, {std::nullopt}, {false}, std::nullopt, 0},
        {"cancelled after a wrong one", true, {kWrong}, {"falsch", std::nullopt}, {false, true}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Recorder per case keeps counters and queues from carrying over between cases.
        Recorder recorder;
        recorder.import.isProtected = c.isProtected;
        recorder.import.attempts = c.attempts;
        recorder.typed = c.typed;
        // importFile skips the chooser and returns true only when it started a sync.
        const bool usable = recorder.flow().importFile("/home/anna/Downloads/kasse-1.p12");
        EXPECT_EQ(recorder.retries, c.expectedRetries);
        EXPECT_EQ(usable, c.expectedSyncs == 1);
        EXPECT_EQ(recorder.syncs, c.expectedSyncs);
        // A cancelled password dialog must show nothing, not even a failure.
        if (!c.expectedResult) {
            EXPECT_TRUE(recorder.shown.empty());
            continue;
        }
        // ASSERT ends the case before indexing an empty vector.
        ASSERT_EQ(recorder.shown.size(), 1u);
        EXPECT_EQ(recorder.shown[0].success, c.expectedResult->success);
        EXPECT_EQ(recorder.shown[0].message, c.expectedResult->message);
        EXPECT_EQ(recorder.shown[0].details, c.expectedResult->details);
    }
}

TEST(IdentityImportFlowTest, MenuItemStartsWithTheChooserAndACancelledChooserDoesNothing) {
    Recorder chosen;
    chosen.import.attempts = {kUsed};
    // run() shows the chooser first, then imports the chosen file like importFile.
    chosen.flow().run();
    EXPECT_EQ(chosen.chooserShown, 1);
    EXPECT_EQ(chosen.shown.size(), 1u);
    EXPECT_EQ(chosen.syncs, 1);

    Recorder cancelled;
    cancelled.chosen = std::nullopt;
    cancelled.import.attempts = {kUsed};
    // With the chooser cancelled, no import, result or sync follows.
    cancelled.flow().run();
    EXPECT_EQ(cancelled.chooserShown, 1);
    EXPECT_TRUE(cancelled.shown.empty());
    EXPECT_EQ(cancelled.syncs, 0);
}

// The run's missing certificate points at the menu item, short enough for the menu, with the
// terminal's way in the tooltip; the item is there only then.
TEST(IdentityImportFlowTest, MissingCertificateLinePointsAtTheMenuItemShownOnlyThen) {
    using enum MenuItemId;
    MenuInputs inputs;
    inputs.home = "/home/anna";
    inputs.backupFolder = "/home/anna/Downloads/vendaro_backup";
    inputs.reportFolder = "/home/anna/Downloads/Berichte";

    // The model receives both the stored description and its kind; the later part shows the kind
    // is what decides.
    inputs.lastError = AppError::noIdentity().errorDescription();
    inputs.lastErrorKind = errorKind(AppError::noIdentity());
    MenuModel model = computeMenuModel(inputs);
    EXPECT_FALSE(model[error].hidden);
    // The title quotes the import item's own title constant, so renaming the item changes this
    // line too.
    const std::string missingLine =
        "\u26A0\uFE0E Client-Zertifikat fehlt \u2013 \u201e" + std::string(kImportIdentityTitle) + "\u201c w\u00e4hlen";
    EXPECT_EQ(model[error].title, missingLine);
    EXPECT_EQ(shortenedText(model[error].title, 70), model[error].title) << "at most 70 characters";
    ASSERT_TRUE(model[error].toolTip);
    // The tooltip names both routes: the menu item and the command-line option.
    EXPECT_NE(model[error].toolTip->find(kImportIdentityTitle), std::string::npos);
    EXPECT_NE(model[error].toolTip->find("vendaro-backup-sync --import-identity DATEI"), std::string::npos);
    EXPECT_FALSE(model[importIdentity].hidden);
    EXPECT_TRUE(model[importIdentity].enabled);
    EXPECT_EQ(model[importIdentity].title, kImportIdentityTitle);
    EXPECT_EQ(model.icon, StatusIconKind::attention);

    // The report run misses it too: its line says so briefly; the item stays while either does.
    inputs.lastReportError = AppError::noIdentity().errorDescription();
    inputs.lastReportErrorKind = errorKind(AppError::noIdentity());
    model = computeMenuModel(inputs);
    EXPECT_EQ(model[reportError].title, "\u26A0\uFE0E Berichte: Client-Zertifikat fehlt");
    // Both warning lines share one tooltip text.
    EXPECT_EQ(model[reportError].toolTip, model[error].toolTip);
    inputs.lastError = std::nullopt;
    inputs.lastErrorKind = std::nullopt;
    // With only the report error left, the import item stays visible.
    EXPECT_FALSE(computeMenuModel(inputs)[importIdentity].hidden);
    inputs.lastReportError = std::nullopt;
    inputs.lastReportErrorKind = std::nullopt;

    // No error at all, or an error of another kind such as HTTP 500, hides the item.
    for (const std::optional<std::string>& other :
         {std::optional<std::string>(), std::optional<std::string>("Der Server antwortete mit HTTP 500.")}) {
        inputs.lastError = other;
        inputs.lastErrorKind = other ? std::optional(errorKind(AppError::http(500))) : std::nullopt;
        model = computeMenuModel(inputs);
        EXPECT_TRUE(model[importIdentity].hidden);
    }

    // Decided by the kind, not the wording: a message worded otherwise (an older version's text)
    // still offers the import, and the text of the missing certificate under another kind does not.
    inputs.lastError = "Kein Zertifikat gefunden.";
    inputs.lastErrorKind = errorKind(AppError::noIdentity());
    model = computeMenuModel(inputs);
    EXPECT_FALSE(model[importIdentity].hidden);
    EXPECT_EQ(model[error].title, missingLine);
    inputs.lastError = AppError::noIdentity().errorDescription();
    // The missing-certificate text under a POSIX kind gets neither the special title nor the
    // import item.
    inputs.lastErrorKind = errorKind(SystemError::posix(EACCES));
    model = computeMenuModel(inputs);
    EXPECT_TRUE(model[importIdentity].hidden);
    EXPECT_NE(model[error].title, missingLine);
}

} // namespace
// Every reason the store gives for not using its files offers the import; no other kind does.
TEST(IdentityImportFlowTest, EveryUnusableCertificateOffersTheImport) {
    const std::string file = "/home/anna/.local/share/de.vendaro.Backup/identities/kasse 1.p12";
    // Errors from reading a file's password or writing to the store are not among the kinds that
    // offer the import.
    const std::vector<std::pair<std::optional<Error>, bool>> cases = {
        {AppError::noIdentity(), true},
        {AppError::identityTooOpen(file), true},
        {AppError::identityForeign(file), true},
        {AppError::identityProtected(file), true},
        {AppError::identityOutdated("17.12.2026"), true},
        {AppError::identityNotYetValid("19.12.2026, 08:00"), false}, // a new file would not help
        {std::nullopt, false},
        {AppError::identityFile(AppError::IdentityFileProblem::wrongPassword), false},
        {AppError::identityStore(file, "Keine Berechtigung"), false},
        {AppError::http(500), false},
        {SystemError::posix(EACCES), false},
    };
    for (const auto& [error, offered] : cases) {
        // A missing error maps to a missing kind, which must not offer the import.
        const auto kind = error ? std::optional(errorKind(*error)) : std::nullopt;
        EXPECT_EQ(isUnusableIdentityKind(kind), offered) << kind.value_or("(none)");
    }
}

} // namespace vendaro
