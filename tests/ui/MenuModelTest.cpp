/*
 * Tests computeMenuModel, which turns one MenuInputs snapshot into each menu item's title,
 * tooltip, enabled, hidden and checked state plus the status icon and its tooltip. It also tests
 * the helpers the model relies on: menuLayout's order, shortenedText's character counting,
 * abbreviatingWithTilde, the menu date formatter and namesNetworkFailure. Most tests start from
 * emptyInputs and the fixed kNow, so ages and dates repeat across runs. Only the date formatter
 * test uses the real clock, because its words depend on the current day.
 */
#include "ui/MenuModel.h"
#include "errors/AppError.h"
#include "errors/Error.h"
#include "errors/SystemError.h"
#include "ui/MenuDateFormatter.h"
#include "ui/ShortenedText.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace vendaro {
namespace {

using namespace std::chrono_literals;
using enum MenuItemId;

// A fixed now: every age below is measured from it, and inputs.now passes it to computeMenuModel.
const Date kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 7} + 6h;

// Folders and home set, but no backup, report, check or error: the baseline each test changes.
MenuInputs emptyInputs() {
    MenuInputs inputs;
    inputs.home = "/home/anna";
    inputs.backupFolder = "/home/anna/Downloads/vendaro_backup";
    inputs.reportFolder = "/home/anna/Downloads/Berichte";
    inputs.now = kNow;
    return inputs;
}

// Formats through the same formatter the model uses, so expectations do not hard-code its wording.
std::string date(Date d) {
    return menuDateFormatter().format(d);
}

TEST(MenuModelTest, EmptySettingsShowPlaceholdersAndNoWarnings) {
    const MenuModel model = computeMenuModel(emptyInputs());
    EXPECT_EQ(model[lastBackup].title, "Noch kein Backup vorhanden");
    EXPECT_EQ(model[lastReport].title, "Noch kein Bericht vorhanden");
    EXPECT_EQ(model[lastCheck].title, "Noch nicht geprüft");
    EXPECT_FALSE(model[lastBackup].toolTip);
    // With no data, all three warning lines are hidden.
    for (MenuItemId warning : {error, reportError, stale})
        EXPECT_TRUE(model[warning].hidden);
    EXPECT_EQ(model.icon, StatusIconKind::normal);
    EXPECT_EQ(model.toolTip, "Vendaro Backup");
    EXPECT_EQ(model[backupFolderInfo].title, "Backups: ~/Downloads/vendaro_backup");
    EXPECT_EQ(model[reportFolderInfo].title, "Berichte: ~/Downloads/Berichte");
    // login is a check item, so checked holds a value, here false.
    EXPECT_EQ(model[login].checked, std::optional<bool>(false));
    EXPECT_EQ(model[sync].title, "Jetzt synchronisieren");
    EXPECT_TRUE(model[sync].enabled);
    EXPECT_EQ(model[report].title, "Verkaufte Plätze herunterladen");
    EXPECT_TRUE(model[report].enabled);
    // Information lines are never clickable.
    for (MenuItemId line : {lastBackup, lastReport, lastCheck, backupFolderInfo, reportFolderInfo})
        EXPECT_FALSE(model[line].enabled);
}

TEST(MenuModelTest, StaleStartsStrictlyAfterTwentySixHours) {
    struct Case {
        std::chrono::milliseconds age;
        bool stale;
    };
    // 93600 s is exactly 26 h. At that age the backup is not stale, but one millisecond more makes
    // it stale, so the boundary is strict. The stale title is set even while the line is hidden.
    for (const auto& [age, expectStale] : {Case{93600s, false}, Case{93600s + 1ms, true}, Case{1h, false}}) {
        MenuInputs inputs = emptyInputs();
        inputs.lastBackupCreated = kNow - age;
        const MenuModel model = computeMenuModel(inputs);
        EXPECT_EQ(!model[stale].hidden, expectStale) << age.count();
        EXPECT_EQ(model[stale].title, "\u26A0\uFE0E Backup ist älter als 26 Stunden");
        EXPECT_EQ(model.icon, expectStale ? StatusIconKind::attention : StatusIconKind::normal);
        EXPECT_EQ(model.toolTip, expectStale ? "Vendaro Backup – bitte prüfen" : "Vendaro Backup");
    }
}

TEST(MenuModelTest, ErrorLinesAreShortenedByCharactersWithTheFullTextAsToolTip) {
    // "é" written decomposed is one character of two code points: the limit counts characters.
    const std::string e = "e\u0301";
    const auto repeat = [](const std::string& piece, int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += piece;
        return text;
    };
    struct Case {
        std::string stored;
        std::string backupTitle;
        std::string reportTitle;
    };
    const std::string w = "\u26A0\uFE0E ";
    // Backup error titles keep up to 70 characters after the warning prefix and cut longer text to
    // 69 plus an ellipsis. The report title spends 10 characters on "Berichte: ", so 60 fit and 61
    // or more become 59 plus an ellipsis. Each decomposed é counts once.
    const std::vector<Case> cases = {
        {repeat(e, 60), w + repeat(e, 60), w + "Berichte: " + repeat(e, 60)},
        {repeat(e, 61), w + repeat(e, 61), w + "Berichte: " + repeat(e, 59) + "…"},
        {repeat(e, 70), w + repeat(e, 70), w + "Berichte: " + repeat(e, 59) + "…"},
        {repeat(e, 71), w + repeat(e, 69) + "…", w + "Berichte: " + repeat(e, 59) + "…"},
    };
    for (const auto& [stored, backupTitle, reportTitle] : cases) {
        MenuInputs inputs = emptyInputs();
        inputs.lastError = stored;
        inputs.lastReportError = stored;
        const MenuModel model = computeMenuModel(inputs);
        EXPECT_EQ(model[error].title, backupTitle);
        EXPECT_EQ(model[reportError].title, reportTitle);
        // The tooltip keeps the stored text unshortened.
        EXPECT_EQ(model[error].toolTip, stored);
        EXPECT_EQ(model[reportError].toolTip, stored);
        EXPECT_FALSE(model[error].hidden);
    }
}

TEST(MenuModelTest, OnlyAReportErrorAsksForAttention) {
    MenuInputs inputs = emptyInputs();
    // A one-hour-old backup keeps the stale warning off, so the attention comes from the report
    // error alone.
    inputs.lastBackupCreated = kNow - 1h;
    inputs.lastReportError = "Server antwortet nicht.";
    const MenuModel model = computeMenuModel(inputs);
    EXPECT_TRUE(model[error].hidden);
    EXPECT_EQ(model.icon, StatusIconKind::attention);
    EXPECT_EQ(model.toolTip, "Vendaro Backup – bitte prüfen");
}

// Beside the other warnings, with the same rules: a warning sign, the short form as title, the
// whole story as tooltip, and the attention icon.
TEST(MenuModelTest, ADamagedNewestBackupIsAWarningLineOfItsOwn) {
    struct Case {
        std::optional<Date> readableCreated;
        std::string title;
        std::string toolTip;
    };
    const Date readable = kNow - 25h;
    const Case cases[] = {
        {readable, "\u26A0\uFE0E Neuestes Backup beschädigt – letztes gutes Backup: " + date(readable),
         "b.sql.gz: Datei ist abgeschnitten. Letztes gutes Backup: a.sql.gz vom " + date(readable) +
             ". Bitte die Administration informieren."},
        {std::nullopt, "\u26A0\uFE0E Neuestes Backup beschädigt – kein lesbares Backup",
         "b.sql.gz: Datei ist abgeschnitten. Kein lesbares Backup vorhanden. Bitte die Administration informieren."},
    };
    for (const Case& c : cases) {
        MenuInputs inputs = emptyInputs();
        // A fresh backup plus a run error shows that the damaged line appears beside the error
        // line, not instead of it.
        inputs.lastBackupCreated = kNow - 1h;
        inputs.lastError = "Der Server antwortet nicht.";
        inputs.damagedBackup = DamagedBackup{.filename = "b.sql.gz", .damage = DumpDamage::truncated};
        // Without a readable backup, both title and tooltip switch to the no-readable-backup
        // wording.
        if (c.readableCreated) {
            inputs.damagedBackup->readableFilename = "a.sql.gz";
            inputs.damagedBackup->readableCreated = c.readableCreated;
        }
        const MenuModel model = computeMenuModel(inputs);
        EXPECT_FALSE(model[damaged].hidden);
        EXPECT_FALSE(model[damaged].enabled);
        EXPECT_EQ(model[damaged].title, c.title);
        EXPECT_EQ(model[damaged].toolTip, c.toolTip);
        EXPECT_FALSE(model[error].hidden) << "both warnings at once";
        EXPECT_EQ(model.icon, StatusIconKind::attention);
    }

    MenuInputs fine = emptyInputs();
    fine.lastBackupCreated = kNow - 1h;
    EXPECT_TRUE(computeMenuModel(fine)[damaged].hidden);
    EXPECT_EQ(computeMenuModel(fine).icon, StatusIconKind::normal);

    // The tooltip carries the whole text, however long the name.
    MenuInputs longText = emptyInputs();
    // An 80-character name, longer than an error title may be, must still appear in full in the
    // tooltip.
    longText.damagedBackup = DamagedBackup{.filename = std::string(80, 'x'), .damage = DumpDamage::checksum};
    EXPECT_EQ(computeMenuModel(longText)[damaged].toolTip, std::string(80, 'x') +
                                                               ": entpackte Daten fehlerhaft. "
                                                               "Kein lesbares Backup vorhanden. Bitte "
                                                               "die Administration informieren.");

    // Placed with the other warnings, before the commands.
    const auto& layout = menuLayout();
    // Gives an item's position in the layout, or end() when the item is absent.
    const auto at = [&](MenuItemId id) {
        return std::find_if(layout.begin(), layout.end(), [&](const MenuLayoutEntry& e) { return e.item == id; });
    };
    // The damaged line sits directly after the stale line.
    EXPECT_EQ(at(damaged), at(stale) + 1);
}

TEST(MenuModelTest, ACertificateNearItsEndIsAWarningLine) {
    MenuInputs inputs = emptyInputs();
    const MenuModel fine = computeMenuModel(inputs);
    EXPECT_TRUE(fine[certificate].hidden);

    // Ten days ahead counts as near the end; the exact threshold is not tested here.
    inputs.certificateExpiry = kNow + 10 * 24h;
    const MenuModel model = computeMenuModel(inputs);
    EXPECT_FALSE(model[certificate].hidden);
    EXPECT_FALSE(model[certificate].enabled);
    EXPECT_EQ(model[certificate].title, "\u26A0\uFE0E Client-Zertifikat läuft am " + date(kNow + 10 * 24h) + " ab");
    EXPECT_NE(model[certificate].toolTip->find("Client-Zertifikat importieren"), std::string::npos);
    EXPECT_EQ(model.icon, StatusIconKind::attention);
    const auto& layout = menuLayout();
    // The certificate line appears exactly once in the layout.
    EXPECT_EQ(std::count_if(layout.begin(), layout.end(), [](const auto& entry) { return entry.item == certificate; }),
              1);
}

TEST(MenuModelTest, DatesNamesAndTheNoSalesSuffix) {
    MenuInputs inputs = emptyInputs();
    inputs.lastBackupCreated = kNow - 2h;
    inputs.lastBackupFilename = "vendaro_2026-12-07.sql.gz";
    inputs.lastReportCreated = kNow - 3h;
    inputs.lastReportSet = "20261207-030000";
    inputs.lastCheck = kNow - 5min;
    struct Case {
        std::int64_t fileCount;
        std::string suffix;
    };
    // A report of zero files gets the no-sales suffix; any other count gets none.
    for (const auto& [count, suffix] : {Case{0, " (keine Verkäufe)"}, Case{3, ""}}) {
        inputs.lastReportFileCount = count;
        const MenuModel model = computeMenuModel(inputs);
        EXPECT_EQ(model[lastBackup].title, "Letztes Backup: " + date(kNow - 2h));
        EXPECT_EQ(model[lastBackup].toolTip, "vendaro_2026-12-07.sql.gz");
        EXPECT_EQ(model[lastReport].title, "Letzter Bericht: " + date(kNow - 3h) + suffix);
        EXPECT_EQ(model[lastReport].toolTip, "20261207-030000");
        EXPECT_EQ(model[lastCheck].title, "Letzte Prüfung: " + date(kNow - 5min));
        EXPECT_FALSE(model[lastCheck].toolTip);
    }
}

TEST(MenuModelTest, BusyStatesOfTheTwoServices) {
    struct Case {
        const char* name;
        bool backupRunning;
        ReportActivity activity;
        std::string checkLine, syncTitle;
        bool syncEnabled;
        std::string reportTitle;
        bool reportEnabled;
    };
    MenuInputs inputs = emptyInputs();
    inputs.lastCheck = kNow - 1h;
    const std::string checked = "Letzte Prüfung: " + date(kNow - 1h);
    // A backup run or a report sync turns the check line and sync item into "Synchronisiere …" and
    // disables sync. Generating a report changes only the report item. The report item is disabled
    // whenever reports are busy, but a backup run alone leaves it enabled.
    const std::vector<Case> cases = {
        {"backup run", true, ReportActivity::idle, "Synchronisiere …", "Synchronisiere …", false,
         "Verkaufte Plätze herunterladen", true},
        {"report sync", false, ReportActivity::syncing, "Synchronisiere …", "Synchronisiere …", false,
         "Verkaufte Plätze herunterladen", false},
        {"report command", false, ReportActivity::generating, checked, "Jetzt synchronisieren", true,
         "Bericht wird erstellt …", false},
        {"both", true, ReportActivity::generating, "Synchronisiere …", "Synchronisiere …", false,
         "Bericht wird erstellt …", false},
    };
    for (const Case& c : cases) {
        inputs.backupRunning = c.backupRunning;
        inputs.reportActivity = c.activity;
        const MenuModel model = computeMenuModel(inputs);
        EXPECT_EQ(model[lastCheck].title, c.checkLine) << c.name;
        EXPECT_EQ(model[sync].title, c.syncTitle) << c.name;
        EXPECT_EQ(model[sync].enabled, c.syncEnabled) << c.name;
        EXPECT_EQ(model[report].title, c.reportTitle) << c.name;
        EXPECT_EQ(model[report].enabled, c.reportEnabled) << c.name;
    }
}

TEST(MenuModelTest, FoldersUnderTheHomeFolderAreWrittenWithATilde) {
    struct Case {
        std::string path, home, expected;
    };
    // Home must end at a path separator: a folder whose name only begins with the home path stays
    // as it is. A trailing slash on home is ignored, home itself becomes "~", and a home of "/"
    // abbreviates nothing.
    const std::vector<Case> cases = {
        {"/home/anna/Downloads/vendaro_backup", "/home/anna", "~/Downloads/vendaro_backup"},
        {"/home/anna/Downloads/vendaro_backup", "/home/anna/", "~/Downloads/vendaro_backup"},
        {"/home/anna", "/home/anna", "~"},
        {"/home/annabel/Backups", "/home/anna", "/home/annabel/Backups"},
        {"/srv/backups", "/home/anna", "/srv/backups"},
        {"/srv/backups", "/", "/srv/backups"},
    };
    for (const auto& [path, home, expected] : cases)
        EXPECT_EQ(abbreviatingWithTilde(path, home), expected) << path << " in " << home;
}

TEST(MenuModelTest, LayoutHasEveryItemOnceAndOnlyQuitHasAKey) {
    // One counter per item; layout entries without an item, such as separators, are skipped.
    std::vector<int> seen(kMenuItemCount, 0);
    for (const MenuLayoutEntry& entry : menuLayout()) {
        if (!entry.item)
            continue;
        ++seen[static_cast<std::size_t>(*entry.item)];
        // Only quit has a key equivalent, "q"; every other item has an empty one.
        EXPECT_EQ(std::string(entry.keyEquivalent), *entry.item == quit ? "q" : "");
    }
    for (int count : seen)
        EXPECT_EQ(count, 1);
}

TEST(ShortenedTextTest, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467"; // one character
    // Shortening keeps limit − 1 characters plus an ellipsis. Three family sequences fit a limit
    // of three, and a fourth character leaves two plus the ellipsis. "Größe" shows that multibyte
    // letters count once.
    const std::vector<Case> cases = {
        {"", 5, ""},
        {"abcde", 5, "abcde"},
        {"abcdef", 5, "abcd…"},
        {family + family + family, 3, family + family + family},
        {family + family + family + "x", 3, family + family + "…"},
        {"Größe", 4, "Grö…"},
    };
    for (const auto& [text, limit, expected] : cases)
        EXPECT_EQ(shortenedText(text, limit), expected) << text;
}

// text has the shape: '9' stands for any digit, everything else for itself.
bool hasShape(const std::string& text, const std::string& shape) {
    // Lengths compare in bytes, so the shape must match the text's byte layout exactly.
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The unsigned char cast keeps std::isdigit defined for bytes above 127.
        if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    }
    return true;
}

TEST(MenuDateFormatterTest, NamesTodayAndYesterdayAndWritesOlderDatesInFull) {
    // The real clock is needed because "heute" and "gestern" depend on the current day; ten days
    // back gives the full date.
    const Date now = std::chrono::system_clock::now();
    EXPECT_TRUE(hasShape(date(now), "heute, 99:99")) << date(now);
    EXPECT_TRUE(hasShape(date(now - 24h), "gestern, 99:99")) << date(now - 24h);
    EXPECT_TRUE(hasShape(date(now - 24h * 10), "99.99.9999, 99:99")) << date(now - 24h * 10);
}

// The stored run error decides whether the network's return starts a run: the network's own
// failures only, not the server's or the certificate's. The kind decides; the text only for
// records without a kind, or with the "system" older versions stored for every platform error.
TEST(MenuModelTest, NetworkFailuresAreToldFromOtherStoredErrors) {
    // Three ways to build a stored record: the error's own kind, no kind at all, or the "system"
    // kind older versions used.
    const auto stored = [](const Error& error) {
        return std::pair<std::optional<std::string>, std::optional<std::string>>{errorKind(error), userMessage(error)};
    };
    const auto withoutKind = [](const Error& error) {
        return std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt, userMessage(error)};
    };
    const auto olderSystem = [](const Error& error) {
        return std::pair<std::optional<std::string>, std::optional<std::string>>{kSystemErrorKind, userMessage(error)};
    };
    const struct {
        const char* name;
        std::pair<std::optional<std::string>, std::optional<std::string>> record;
        bool network;
    } cases[] = {
        {"timeout", stored(SystemError::url(urlError::timedOut)), true},
        {"refused", stored(SystemError::url(urlError::cannotConnectToHost)), true},
        {"lost", stored(SystemError::url(urlError::networkConnectionLost)), true},
        {"offline", stored(SystemError::url(urlError::notConnectedToInternet)), true},
        {"timeout, own description", stored(SystemError{SystemError::urlDomain, urlError::timedOut, "x"}), true},
        {"nothing stored", {std::nullopt, std::nullopt}, false},
        {"http 503", stored(AppError::http(503)), false},
        {"hash mismatch", stored(AppError::hashMismatch()), false},
        {"certificate rejected", stored(SystemError::url(urlError::clientCertificateRejected)), false},
        {"disk write", stored(SystemError::url(urlError::cannotWriteToFile)), false},
        {"posix error", stored(SystemError::posix(5)), false},
        // A kind wins over a text that happens to read like a network failure.
        {"kind over text", {"http", userMessage(SystemError::url(urlError::timedOut))}, false},
        {"no kind, timeout text", withoutKind(SystemError::url(urlError::timedOut)), true},
        {"no kind, http text", withoutKind(AppError::http(503)), false},
        {"older system, lost text", olderSystem(SystemError::url(urlError::networkConnectionLost)), true},
        {"older system, disk text", olderSystem(SystemError::url(urlError::cannotWriteToFile)), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(namesNetworkFailure(c.record.first, c.record.second), c.network) << c.name;
}

} // namespace
} // namespace vendaro
