#pragma once

#include "backup/DumpCheck.h"
#include "base/Date.h"
#include "reports/ReportOutcome.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vendaro {

// The items of the status menu, in menu order.
enum class MenuItemId {
    lastBackup,
    lastReport,
    lastCheck,
    error,
    reportError,
    stale,
    damaged,
    certificate,    // only while the client certificate in use ends within 30 days
    importIdentity, // only while the last run found no client certificate
    sync,
    report,
    backupFolderInfo,
    openBackupFolder,
    changeBackupFolder,
    reportFolderInfo,
    openReportFolder,
    changeReportFolder,
    login,
    about,
    quit,
};
inline constexpr std::size_t kMenuItemCount = static_cast<std::size_t>(MenuItemId::quit) + 1;

// One row of the menu as the view builds it once: an item, or a separator (no id).
struct MenuLayoutEntry {
    std::optional<MenuItemId> item;
    bool isCommand = false; // commands send their id to the controller; information lines are never enabled
    const char* keyEquivalent = "";
};
const std::vector<MenuLayoutEntry>& menuLayout();

struct MenuItemState {
    std::string title;
    std::optional<std::string> toolTip; // lost on panels whose menu protocol has none
    bool enabled = false;
    bool hidden = false;
    std::optional<bool> checked; // none: not a checkable item
};

enum class StatusIconKind { normal, attention };

// Everything the status item shows, computed from the settings, the two services' states and
// the start-at-login entry. A pure value: the view applies it as a whole.
struct MenuModel {
    std::array<MenuItemState, kMenuItemCount> items;
    StatusIconKind icon = StatusIconKind::normal;
    std::string toolTip;

    MenuItemState& operator[](MenuItemId id) { return items[static_cast<std::size_t>(id)]; }
    const MenuItemState& operator[](MenuItemId id) const { return items[static_cast<std::size_t>(id)]; }
};

// The newest backup failed the test of its gzip stream.
struct DamagedBackup {
    std::string filename;
    DumpDamage damage = DumpDamage::corrupt;
    // The newest backup that passed the test, kept by the rotation; none when there is none.
    std::optional<std::string> readableFilename;
    std::optional<Date> readableCreated;
};

// What the menu is computed from; read by the controller on the main queue.
struct MenuInputs {
    std::optional<Date> lastBackupCreated;
    std::optional<std::string> lastBackupFilename;
    std::optional<Date> lastReportCreated;
    std::int64_t lastReportFileCount = 0;
    std::optional<std::string> lastReportSet;
    std::optional<Date> lastCheck;
    std::optional<std::string> lastError;
    std::optional<std::string> lastReportError;
    // What those errors are (errorKind); the menu decides from these, never from the wording.
    std::optional<std::string> lastErrorKind;
    std::optional<std::string> lastReportErrorKind;
    std::optional<DamagedBackup> damagedBackup;
    // The end of the client certificate in use, only when it is near (ClientCertificate::expiresSoon).
    std::optional<Date> certificateExpiry;
    std::filesystem::path backupFolder;
    std::filesystem::path reportFolder;
    std::filesystem::path home; // abbreviated to "~" in the folder lines
    bool backupRunning = false;
    ReportActivity reportActivity = ReportActivity::idle;
    bool loginEnabled = false;
    Date now;
};

MenuModel computeMenuModel(const MenuInputs& inputs);

// The whole text of the damaged-backup warning, for its tooltip: the file, the reason and the
// newest readable backup.
std::string damagedBackupText(const DamagedBackup& damaged);

// "~/Downloads/x" for a path under home; other paths unchanged.
std::string abbreviatingWithTilde(const std::filesystem::path& path, const std::filesystem::path& home);

// Whether a stored run error's kind (errorKind) says that no client certificate could be used
// (none there, or every one skipped): then the menu offers the import, and a change in the store
// starts a run.
bool isUnusableIdentityKind(const std::optional<std::string>& errorKind);

// Whether a stored run error says that the network failed the run (server unreachable, timeout,
// connection lost, no connection): then the network's return starts a run. Decided from the
// error's kind; the text decides only where the kind says nothing more than "system" or is
// missing (files of versions that stored no kind, or "system" for every platform error).
bool namesNetworkFailure(const std::optional<std::string>& errorKind, const std::optional<std::string>& error);

} // namespace vendaro
