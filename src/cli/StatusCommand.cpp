#include "cli/StatusCommand.h"

#include "backup/Staleness.h"
#include "base/FileOps.h"

#include <nlohmann/json.hpp>

namespace vendaro {

namespace {

using json = nlohmann::json;

std::string localDate(Date date) {
    return formatLocalDate(date, "%d.%m.%Y, %H:%M");
}

std::string ageText(std::chrono::seconds age) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(age).count();
    if (minutes < 120)
        return std::to_string(std::max<std::int64_t>(minutes, 0)) + " Minuten alt";
    if (minutes < 48 * 60)
        return std::to_string(minutes / 60) + " Stunden alt";
    return std::to_string(minutes / (24 * 60)) + " Tage alt";
}

json dateOrNull(const std::optional<Date>& date) {
    return date ? json(formatStoredDate(*date)) : json(nullptr);
}

json textOrNull(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

std::string stateName(MonitoringState state) {
    switch (state) {
    case MonitoringState::ok:
        return "ok";
    case MonitoringState::warning:
        return "warning";
    case MonitoringState::critical:
        return "critical";
    case MonitoringState::unknown:
        break;
    }
    return "unknown";
}

std::string stateWord(MonitoringState state) {
    switch (state) {
    case MonitoringState::ok:
        return "OK";
    case MonitoringState::warning:
        return "WARNUNG";
    case MonitoringState::critical:
        return "KRITISCH";
    case MonitoringState::unknown:
        break;
    }
    return "UNBEKANNT";
}

} // namespace

BackupStatus backupStatus(Settings& settings, const BackupVerdicts& verdicts, Date now, bool stateRecorded) {
    const auto filename = settings.stringForKey(Settings::Keys::lastBackupFilename);
    const auto created = settings.lastBackupCreated();
    const auto age = [&](Date date) { return std::chrono::duration_cast<std::chrono::seconds>(now - date); };

    std::optional<BackupVerdicts::Entry> newestEntry;
    std::filesystem::path newestPath;
    if (filename) {
        newestPath = settings.backupFolder() / *filename;
        newestEntry = verdicts.find(newestPath);
    }
    const auto readable = verdicts.newestReadable();
    const bool damaged = newestEntry && !newestEntry->verdict.readable();
    const bool stale = isStale(created, now);

    MonitoringState state = MonitoringState::ok;
    std::string summary;
    if (!stateRecorded) {
        state = MonitoringState::unknown;
        summary = "kein Zustand gespeichert (" + Settings::defaultFilePath().string() + ")";
    } else if (!filename || !created) {
        state = MonitoringState::critical;
        summary = "noch kein Backup vorhanden";
    } else if (damaged && !readable) {
        state = MonitoringState::critical;
        summary = "neuestes Backup beschädigt, kein lesbares Backup";
    } else if (damaged || stale) {
        state = MonitoringState::warning;
        if (damaged)
            summary = "neuestes Backup beschädigt – lesbar: " + readable->backup.filename().string() + " vom " +
                      localDate(readable->created);
        if (stale)
            summary += std::string(summary.empty() ? "" : "; ") + "Backup ist älter als " +
                       std::to_string(kStaleThreshold.count() / 3600) + " Stunden";
    } else {
        summary = "neuestes Backup " + *filename + ", " + ageText(age(*created)) +
                  (newestEntry ? ", " + verdictText(newestEntry->verdict) : std::string(", nicht geprüft"));
    }

    BackupStatus status;
    status.state = state;
    std::string& text = status.text;
    text = stateWord(state) + ": " + summary + "\n";
    if (filename && created)
        text += "Neuestes Backup: " + *filename + " vom " + localDate(*created) + " (" + ageText(age(*created)) +
                ") – " + (newestEntry ? verdictText(newestEntry->verdict) : std::string("nicht geprüft")) + "\n";
    else
        text += "Neuestes Backup: keines\n";
    text += "Neuestes lesbares Backup: " +
            (readable ? readable->backup.filename().string() + " vom " + localDate(readable->created)
                      : std::string("keines")) +
            "\n";
    const auto reportSet = settings.stringForKey(Settings::Keys::lastReportSet);
    const auto reportCreated = settings.lastReportCreated();
    text += "Letzter Bericht: " +
            (reportSet ? *reportSet + (reportCreated ? " vom " + localDate(*reportCreated) : std::string())
                       : std::string("keiner")) +
            "\n";
    const auto lastCheck = settings.lastCheck();
    text += "Letzte Prüfung: " + (lastCheck ? localDate(*lastCheck) : std::string("noch nie")) + "\n";
    const auto lastError = settings.stringForKey(Settings::Keys::lastError);
    const auto lastReportError = settings.stringForKey(Settings::Keys::lastReportError);
    text += "Letzter Fehler: " + lastError.value_or("keiner") + "\n";
    if (lastReportError)
        text += "Letzter Berichtsfehler: " + *lastReportError + "\n";

    json newest = nullptr;
    if (filename && created) {
        std::string verdict = "untested";
        json damage = nullptr;
        if (newestEntry) {
            const std::string code = verdictCode(newestEntry->verdict);
            verdict = damaged ? "damaged" : code;
            if (damaged)
                damage = code.substr(code.find(':') + 1);
        }
        newest = {{"file", *filename},
                  {"path", newestPath.string()},
                  {"created", formatStoredDate(*created)},
                  {"ageSeconds", age(*created).count()},
                  {"verdict", verdict},
                  {"damage", damage},
                  {"text", newestEntry ? verdictText(newestEntry->verdict) : "nicht geprüft"}};
    }
    json newestReadable = nullptr;
    if (readable)
        newestReadable = {{"file", readable->backup.filename().string()},
                          {"path", readable->backup.string()},
                          {"created", formatStoredDate(readable->created)},
                          {"ageSeconds", age(readable->created).count()}};
    json report = nullptr;
    if (reportSet)
        report = {{"name", *reportSet},
                  {"created", dateOrNull(reportCreated)},
                  {"fileCount", settings.integerForKey(Settings::Keys::lastReportFileCount)}};
    const json document = {{"state", stateName(state)},
                           {"exitCode", static_cast<int>(state)},
                           {"summary", summary},
                           {"newestBackup", newest},
                           {"newestReadableBackup", newestReadable},
                           {"stale", stale},
                           {"lastReportSet", report},
                           {"lastCheck", dateOrNull(lastCheck)},
                           {"lastError", textOrNull(lastError)},
                           {"lastReportError", textOrNull(lastReportError)}};
    status.json = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    return status;
}

int runStatusCommand(bool asJson, std::FILE* out, SystemLog& log) {
    // Whether the program ever ran for this user: a missing or unreadable settings file leaves
    // nothing to judge by (a monitoring agent running as the wrong user sees exactly this).
    const bool stateRecorded = readWholeFile(Settings::defaultFilePath()).has_value();
    const BackupStatus status =
        backupStatus(Settings::shared(log), BackupVerdicts::shared(), std::chrono::system_clock::now(), stateRecorded);
    std::fputs((asJson ? status.json : status.text).c_str(), out);
    std::fflush(out);
    return static_cast<int>(status.state);
}

} // namespace vendaro
