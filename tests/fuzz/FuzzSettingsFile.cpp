// libFuzzer entry: the settings file reader takes any file without a crash. Every key reads as
// its type or as absent; a write then leaves a file that parses as one JSON object, gives the
// written value back to a fresh reader and keeps every other key as it read before.
#include "reports/ReportSetRecord.h"
#include "settings/JsonSettingsFile.h"
#include "settings/Settings.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using vendaro::Settings;
using vendaro::SettingValue;

const char* const kKeys[] = {
    Settings::Keys::initialSetupDone,   Settings::Keys::backupFolderPath,    Settings::Keys::reportFolderPath,
    Settings::Keys::lastBackupFilename, Settings::Keys::lastBackupSHA256,    Settings::Keys::lastBackupCreated,
    Settings::Keys::lastCheck,          Settings::Keys::lastError,           Settings::Keys::downloadedFiles,
    Settings::Keys::staleNotifiedFor,   Settings::Keys::reportSets,          Settings::Keys::lastReportSet,
    Settings::Keys::lastReportCreated,  Settings::Keys::lastReportFileCount, Settings::Keys::lastReportError};

// One folder for the whole run, emptied before every input: the one run.sh hands over in
// VENDARO_FUZZ_SCRATCH (and removes afterwards; libFuzzer may end without running exit
// handlers), else a new one, in memory where there is a tmpfs, since every write of the
// settings is flushed to disk.
const fs::path& folder() {
    static const fs::path path = [] {
        if (const char* given = std::getenv("VENDARO_FUZZ_SCRATCH"); given && *given) {
            fs::create_directories(given);
            return fs::path(given);
        }
        std::error_code error;
        const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "vendaro-fuzz-settings-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        std::atexit([] { fs::remove_all(folder()); });
        return fs::path(pattern);
    }();
    return path;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& dir = folder();
    for (const auto& entry : fs::directory_iterator(dir))
        fs::remove_all(entry.path());
    const fs::path path = dir / "settings.json";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    vendaro::JsonSettingsFile store(path);
    Settings settings(store, dir / "Downloads");
    std::optional<SettingValue> before[std::size(kKeys)];
    for (std::size_t i = 0; i < std::size(kKeys); ++i)
        before[i] = store.object(kKeys[i]);
    // The typed reads the program makes, none of which may fail on any file.
    settings.boolForKey(Settings::Keys::initialSetupDone);
    settings.integerForKey(Settings::Keys::lastReportFileCount);
    settings.stringArrayForKey(Settings::Keys::downloadedFiles);
    settings.lastCheck();
    settings.backupFolder();
    settings.reportFolder();
    vendaro::reportSets(settings);

    settings.setObject(Settings::Keys::lastError, std::string("Fehler – geprüft"));

    const auto written = nlohmann::json::parse(readAll(path), nullptr, false);
    if (!written.is_object())
        __builtin_trap();
    vendaro::JsonSettingsFile fresh(path);
    if (fresh.object(Settings::Keys::lastError) != SettingValue(std::string("Fehler – geprüft")))
        __builtin_trap();
    for (std::size_t i = 0; i < std::size(kKeys); ++i)
        if (kKeys[i] != std::string(Settings::Keys::lastError) && fresh.object(kKeys[i]) != before[i])
            __builtin_trap();
    return 0;
}
