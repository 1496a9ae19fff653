#pragma once

#include "base/SystemLog.h"
#include "settings/KeyValueStore.h"
#include "settings/SettingsSnapshot.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vendaro {

// The one owner of the persisted keys: their names, types and what an absent key means.
// Nothing is cached here; every read asks the store, every write goes to it at once.
// A value of the wrong type reads as absent. Main queue only.
class Settings {
public:
    // The key names are part of the stored format.
    struct Keys {
        static constexpr const char* initialSetupDone = "initialSetupDone";
        static constexpr const char* backupFolderPath = "backupFolderPath";
        static constexpr const char* reportFolderPath = "reportFolderPath";
        static constexpr const char* lastBackupFilename = "lastBackupFilename";
        static constexpr const char* lastBackupSHA256 = "lastBackupSHA256";
        static constexpr const char* lastBackupCreated = "lastBackupCreated";
        static constexpr const char* lastCheck = "lastCheck";
        static constexpr const char* lastError = "lastError";
        static constexpr const char* downloadedFiles = "downloadedFiles";
        static constexpr const char* staleNotifiedFor = "staleNotifiedFor";
        static constexpr const char* reportSets = "reportSets";
        static constexpr const char* lastReportSet = "lastReportSet";
        static constexpr const char* lastReportCreated = "lastReportCreated";
        static constexpr const char* lastReportFileCount = "lastReportFileCount";
        static constexpr const char* lastReportError = "lastReportError";
        // What the stored errors are (errorKind), beside their messages: the menu and the agent
        // decide from these, the messages are for display only.
        static constexpr const char* lastErrorKind = "lastErrorKind";
        static constexpr const char* lastReportErrorKind = "lastReportErrorKind";
    };

    // downloads: the user's Downloads folder, under which the default folders lie.
    Settings(KeyValueStore& defaults, std::filesystem::path downloads);

    // The process-wide instance over the settings file of the current user; the first call's
    // log hears of a damaged file and of failed reads and writes, for as long as the process
    // runs: it must live until the process ends (a static or a local of main).
    static Settings& shared(SystemLog& log);
    // $XDG_CONFIG_HOME/de.vendaro.Backup/settings.json
    static std::filesystem::path defaultFilePath();
    // The XDG DOWNLOAD folder, else ~/Downloads.
    static std::filesystem::path downloadsFolder();

    std::filesystem::path backupFolder();
    std::filesystem::path reportFolder();

    // Plain reads with the absent-key behaviour of the platform's defaults.
    bool boolForKey(const char* key);
    std::int64_t integerForKey(const char* key); // 0 when absent
    std::optional<std::string> stringForKey(const char* key);
    std::optional<StringList> stringArrayForKey(const char* key);
    std::optional<Bytes> dataForKey(const char* key);
    std::optional<Date> dateForKey(const char* key);
    // Every key from one read of the store; inside writeTogether with the writes made so far.
    SettingsSnapshot snapshot();
    // A failure is logged by the store; inside writeTogether the write happens (and fails) at
    // its end.
    std::error_code setObject(const char* key, std::optional<SettingValue> value);

    // Runs changes and hands the writes it makes to the store together when it returns: one
    // file replacement for the results of a run instead of one per key, and no reader ever
    // sees half of them. Reads inside see the writes made so far; a nested call joins the
    // outer one and reports no failure of its own (the outer call does).
    std::error_code writeTogether(const std::function<void()>& changes);

    // The store was found damaged at some time, so the lists of the program's own downloads
    // may have been lost with it (see KeyValueStore::wasEverDamaged).
    bool wasEverDamaged() { return defaults_.wasEverDamaged(); }
    // The settings could not be read just now (KeyValueStore::readError): a run must not go on
    // with what the reads give.
    std::error_code readError() { return defaults_.readError(); }

    // The four dates; writing none removes the key.
    std::optional<Date> lastBackupCreated() { return dateForKey(Keys::lastBackupCreated); }
    void setLastBackupCreated(std::optional<Date> date) { setDate(Keys::lastBackupCreated, date); }
    std::optional<Date> lastCheck() { return dateForKey(Keys::lastCheck); }
    void setLastCheck(std::optional<Date> date) { setDate(Keys::lastCheck, date); }
    std::optional<Date> staleNotifiedFor() { return dateForKey(Keys::staleNotifiedFor); }
    void setStaleNotifiedFor(std::optional<Date> date) { setDate(Keys::staleNotifiedFor, date); }
    std::optional<Date> lastReportCreated() { return dateForKey(Keys::lastReportCreated); }
    void setLastReportCreated(std::optional<Date> date) { setDate(Keys::lastReportCreated, date); }

private:
    std::optional<SettingValue> object(const char* key);
    void setDate(const char* key, std::optional<Date> date);
    std::filesystem::path folder(const char* key, const char* defaultComponent);

    KeyValueStore& defaults_;
    std::filesystem::path downloads_;
    std::optional<SettingChanges> pending_; // inside writeTogether
};

} // namespace vendaro
