#pragma once

#include "settings/KeyValueStore.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vendaro {

// The stored keys as they stood at one moment, typed as Settings reads them (a value of the
// wrong type is absent). What the menu, the notifications and --status judge by: one read, so
// that a run finishing in another process cannot leave them half old, half new.
struct SettingsSnapshot {
    bool initialSetupDone = false;
    std::filesystem::path backupFolder; // the default folder when none is set
    std::filesystem::path reportFolder;
    std::optional<std::string> lastBackupFilename;
    std::optional<std::string> lastBackupSHA256;
    std::optional<Date> lastBackupCreated;
    std::optional<Date> lastCheck;
    std::optional<std::string> lastError;
    std::optional<StringList> downloadedFiles;
    std::optional<Date> staleNotifiedFor;
    std::optional<StringList> reportSets;
    std::optional<std::string> lastReportSet;
    std::optional<Date> lastReportCreated;
    std::int64_t lastReportFileCount = 0;
    std::optional<std::string> lastReportError;
    // What kind of error the two texts above are (AppError::kindName), for decisions.
    std::optional<std::string> lastErrorKind;
    std::optional<std::string> lastReportErrorKind;

    // The newest backup where the settings say it lies; none without one.
    std::optional<std::filesystem::path> lastBackupPath() const {
        if (!lastBackupFilename)
            return std::nullopt;
        return backupFolder / *lastBackupFilename;
    }
};

} // namespace vendaro
