/*
 * Turns one MenuInputs value into a complete MenuModel: title, tooltip, enabled, hidden and
 * checked for every item, plus the status icon and its tooltip. It also gives the fixed menu
 * layout, the damaged-backup text, home-relative folder paths and the checks on stored error
 * kinds. Apart from date formatting through the shared formatter (main queue), all of it works
 * only on its arguments. The view builds the rows once from menuLayout and then applies each
 * computed model as a whole.
 */
#include "ui/MenuModel.h"

#include "backup/BackupState.h"
#include "backup/Staleness.h"
#include "base/ProductIdentity.h"
#include "errors/AppError.h"
#include "errors/Error.h"
#include "errors/SystemError.h"
#include "ui/IdentityImportFlow.h"
#include "ui/MenuDateFormatter.h"
#include "ui/ShortenedText.h"

namespace vendaro {

namespace {

// U+26A0 with the text-style variation selector, so the sign keeps the menu's colour.
constexpr const char* kWarning = "\u26A0\uFE0E ";

// Longest lengths passed to shortenedText for the run and report error lines. The full text stays
// in the tooltip.
constexpr std::size_t kErrorLimit = 70;
constexpr std::size_t kReportErrorLimit = 60;

// Information lines are never enabled, whatever the layout says.
MenuItemState information(std::string title, std::optional<std::string> toolTip = std::nullopt) {
    return MenuItemState{.title = std::move(title), .toolTip = std::move(toolTip), .enabled = false};
}

MenuItemState command(std::string title) {
    return MenuItemState{.title = std::move(title), .enabled = true};
}

// A missing text hides the item. Otherwise the line is the sign, the prefix and the shortened
// text, with the whole text as the tooltip.
MenuItemState warning(const std::optional<std::string>& text, const std::string& prefix, std::size_t limit) {
    if (!text)
        return MenuItemState{.hidden = true};
    return information(kWarning + prefix + shortenedText(*text, limit), *text);
}

// The run's missing certificate points at the menu item that brings it in; the tooltip has the
// terminal's way too.
bool isMissingIdentity(const std::optional<std::string>& errorKind) {
    // A missing kind never equals a name, so it is never a missing identity.
    return errorKind == AppError::kindName(AppError::Kind::noIdentity);
}

MenuItemState missingIdentityWarning() {
    // Title and tooltip both quote kImportIdentityTitle, so the hint always names the real menu
    // item.
    return information(std::string(kWarning) + "Client-Zertifikat fehlt – „" + kImportIdentityTitle + "“ wählen",
                       std::string("Client-Zertifikat fehlt. Bitte „") + kImportIdentityTitle +
                           "“ in diesem Menü wählen oder im Terminal: "
                           "vendaro-backup-sync --import-identity DATEI");
}

std::string formatted(Date date) {
    return menuDateFormatter().format(date);
}

} // namespace

const std::vector<MenuLayoutEntry>& menuLayout() {
    using enum MenuItemId;
    // Built once and kept. The order here is the menu's order, each {} is a separator, the second
    // field marks commands, and only quit has a key equivalent.
    static const std::vector<MenuLayoutEntry> layout = {
        {lastBackup},
        {lastReport},
        {lastCheck},
        {error},
        {reportError},
        {stale},
        {damaged},
        {certificate},
        {importIdentity, true},
        {},
        {sync, true},
        {report, true},
        {},
        {backupFolderInfo},
        {openBackupFolder, true},
        {changeBackupFolder, true},
        {reportFolderInfo},
        {openReportFolder, true},
        {changeReportFolder, true},
        {},
        {login, true},
        {},
        {about, true},
        {quit, true, "q"},
    };
    return layout;
}

// With a readable backup the text reads "f: <damage>. Letztes gutes Backup: g vom <date>. Bitte
// die Administration informieren.", and "vom" is left out when its date is missing. Without one,
// it reads "f: <damage>. Kein lesbares Backup vorhanden." plus the same request.
std::string damagedBackupText(const DamagedBackup& damaged) {
    // The server's dump is at fault, not this computer: the office can only pass it on.
    constexpr const char* kTellAdministration = " Bitte die Administration informieren.";
    std::string text = damaged.filename + ": " + damageText(damaged.damage) + ". ";
    if (!damaged.readableFilename)
        return text + "Kein lesbares Backup vorhanden." + kTellAdministration;
    text += "Letztes gutes Backup: " + *damaged.readableFilename;
    if (damaged.readableCreated)
        text += " vom " + formatted(*damaged.readableCreated);
    return text + "." + kTellAdministration;
}

std::string abbreviatingWithTilde(const std::filesystem::path& path, const std::filesystem::path& home) {
    const std::string text = path.string();
    std::string prefix = home.string();
    // Trailing slashes are stripped, but a lone "/" is kept so the next check can see it.
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    // An empty or root home is not abbreviated; otherwise every absolute path would start with
    // "~".
    if (prefix.empty() || prefix == "/")
        return text;
    if (text == prefix)
        return "~";
    // The slash check keeps lookalike prefixes apart: with home /home/anna, /home/anna/Downloads
    // becomes "~/Downloads", but /home/annabel stays as it is.
    if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 && text[prefix.size()] == '/')
        return "~" + text.substr(prefix.size());
    return text;
}

MenuModel computeMenuModel(const MenuInputs& in) {
    using enum MenuItemId;
    // A report run started by the report command (generating) leaves backups startable.
    const bool busy = in.backupRunning || in.reportActivity == ReportActivity::syncing;
    const bool isOld = isStale(in.lastBackupCreated, in.now);

    MenuModel model;
    model[lastBackup] = in.lastBackupCreated
                            ? information("Letztes Backup: " + formatted(*in.lastBackupCreated), in.lastBackupFilename)
                            : information("Noch kein Backup vorhanden");
    model[lastReport] = in.lastReportCreated ? information("Letzter Bericht: " + formatted(*in.lastReportCreated) +
                                                               (in.lastReportFileCount == 0 ? " (keine Verkäufe)" : ""),
                                                           in.lastReportSet)
                                             : information("Noch kein Bericht vorhanden");
    // While busy, the line shows the running sync instead of the last check date.
    model[lastCheck] = information(busy           ? "Synchronisiere …"
                                   : in.lastCheck ? "Letzte Prüfung: " + formatted(*in.lastCheck)
                                                  : "Noch nicht geprüft");
    // The import hint replaces the error line only when an error is stored and its kind is
    // noIdentity. Every other error shows shortened.
    model[error] = in.lastError && isMissingIdentity(in.lastErrorKind) ? missingIdentityWarning()
                                                                       : warning(in.lastError, "", kErrorLimit);
    model[importIdentity] = command(kImportIdentityTitle);
    // The import item is shown when either stored error has any of the kinds that
    // isUnusableIdentityKind lists.
    model[importIdentity].hidden = !(in.lastError && isUnusableIdentityKind(in.lastErrorKind)) &&
                                   !(in.lastReportError && isUnusableIdentityKind(in.lastReportErrorKind));
    model[reportError] =
        in.lastReportError && isMissingIdentity(in.lastReportErrorKind)
            ? information(std::string(kWarning) + "Berichte: Client-Zertifikat fehlt", missingIdentityWarning().toolTip)
            : warning(in.lastReportError, "Berichte: ", kReportErrorLimit);
    // Integer division gives whole hours when the threshold counts seconds, and any remainder is
    // dropped.
    model[stale] = information(std::string(kWarning) + "Backup ist älter als " +
                               std::to_string(kStaleThreshold.count() / 3600) + " Stunden");
    // The stale line is always built and only its visibility follows isOld.
    model[stale].hidden = !isOld;
    if (const auto& damagedBackup = in.damagedBackup) {
        // Shortened and with the whole story in the tooltip, as the error line is.
        const std::string text = damagedNewestText(
            damagedBackup->readableCreated ? std::optional(formatted(*damagedBackup->readableCreated)) : std::nullopt);
        model[damaged] = information(kWarning + shortenedText(text, kErrorLimit), damagedBackupText(*damagedBackup));
    } else {
        model[damaged] = MenuItemState{.hidden = true};
    }

    // certificateExpiry is only set while the end is near, so its presence alone shows the
    // warning.
    if (in.certificateExpiry) {
        model[certificate] = information(
            std::string(kWarning) + "Client-Zertifikat läuft am " + formatted(*in.certificateExpiry) + " ab",
            std::string("Das Client-Zertifikat läuft am ") + formatted(*in.certificateExpiry) +
                " ab. Bitte rechtzeitig ein neues anfordern und mit „" + kImportIdentityTitle + "“ übernehmen.");
    } else {
        model[certificate] = MenuItemState{.hidden = true};
    }

    model[sync] = command(busy ? "Synchronisiere …" : "Jetzt synchronisieren");
    // Sync is disabled while busy, but a report being generated leaves it enabled.
    model[sync].enabled = !busy;
    model[report] = command(in.reportActivity == ReportActivity::generating ? "Bericht wird erstellt …"
                                                                            : "Verkaufte Plätze herunterladen");
    // The report command is usable only when no report activity of either kind is running.
    model[report].enabled = in.reportActivity == ReportActivity::idle;

    model[backupFolderInfo] = information("Backups: " + abbreviatingWithTilde(in.backupFolder, in.home));
    model[openBackupFolder] = command("Backup-Ordner öffnen");
    model[changeBackupFolder] = command("Backup-Ordner ändern …");
    model[reportFolderInfo] = information("Berichte: " + abbreviatingWithTilde(in.reportFolder, in.home));
    model[openReportFolder] = command("Berichtsordner öffnen");
    model[changeReportFolder] = command("Berichtsordner ändern …");
    model[login] = command("Beim Anmelden starten");
    // Only login gets a checked value; every other item stays not checkable.
    model[login].checked = in.loginEnabled;
    model[about] = command(std::string("Über ") + kProductName);
    model[quit] = command(std::string(kProductName) + " beenden");

    // Any shown warning condition switches the icon and tooltip to attention. The import item adds
    // nothing, because its errors already count here.
    const bool attention =
        isOld || in.lastError || in.lastReportError || in.damagedBackup || in.certificateExpiry.has_value();
    model.icon = attention ? StatusIconKind::attention : StatusIconKind::normal;
    model.toolTip = attention ? std::string(kProductName) + " – bitte prüfen" : std::string(kProductName);
    return model;
}

bool isUnusableIdentityKind(const std::optional<std::string>& errorKind) {
    // A missing kind never means an unusable identity.
    if (!errorKind)
        return false;
    using enum AppError::Kind;
    for (const AppError::Kind kind :
         {noIdentity, identityTooOpen, identityForeign, identityProtected, identityOutdated})
        if (*errorKind == AppError::kindName(kind))
            return true;
    return false;
}

bool namesNetworkFailure(const std::optional<std::string>& errorKind, const std::optional<std::string>& error) {
    // Any kind other than the system kind decides alone, and only the network kind yields true.
    if (errorKind && *errorKind != kSystemErrorKind)
        return *errorKind == kNetworkErrorKind;
    if (!error)
        return false;
    // An older record: the stored text is the fixed German message of these codes, whatever the
    // description.
    for (const std::int64_t code : urlError::kNetworkFailures)
        if (const char* text = urlError::fixedMessage(code); text && *error == text)
            return true;
    return false;
}

} // namespace vendaro
