/*
 * Turns a judged backup state into a monitoring-plugin text and a JSON document, and implements
 * the status command that gathers the inputs for it. runStatusCommand reads settings, verdicts,
 * run history and the client certificate, has judgeBackupState judge them, then gives state and
 * inputs to formatBackupStatus, which builds both forms at once; the caller prints one of them.
 * Dates appear in the text in local form and in JSON both as UTC ISO text and as epoch seconds.
 */
#include "cli/StatusCommand.h"

#include "base/FileOps.h"
#include "platform/IdentityStore.h"
#include "settings/Settings.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace vendaro {

namespace {

using json = nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::seconds;

std::string localDate(Date date) {
    return formatLocalDate(date, "%d.%m.%Y, %H:%M");
}

std::string ageText(seconds age) {
    // Ages are whole minutes, truncated: 1 gives "1 Minute alt", 119 stays in minutes, 120 is "2
    // Stunden alt", 2879 is "47 Stunden alt" and 2880 is "2 Tage alt"; a negative age shows as 0
    // minutes.
    const auto minutes = duration_cast<std::chrono::minutes>(age).count();
    if (minutes == 1)
        return "1 Minute alt";
    if (minutes < 120)
        return std::to_string(std::max<std::int64_t>(minutes, 0)) + " Minuten alt";
    if (minutes < 48 * 60)
        return std::to_string(minutes / 60) + " Stunden alt";
    return std::to_string(minutes / (24 * 60)) + " Tage alt";
}

std::int64_t epochSeconds(Date date) {
    return duration_cast<seconds>(date.time_since_epoch()).count();
}

// "2026-12-07T03:00:00Z": whole seconds, which every date parser reads (jq's fromdate too).
std::string isoDate(Date date) {
    const std::time_t time = static_cast<std::time_t>(epochSeconds(date));
    std::tm fields{};
    char text[32] = "";
    // If the time cannot be broken down or does not fit the buffer, the result is an empty string,
    // never a partial date.
    if (!gmtime_r(&time, &fields) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields) == 0)
        return {};
    return text;
}

// A date as two members: "<name>" in ISO form and "<name>Epoch" in seconds, both null without one.
void putDate(json& object, const std::string& name, const std::optional<Date>& date) {
    // Both members are always written, so the keys are present even when the date is not.
    object[name] = date ? json(isoDate(*date)) : json(nullptr);
    object[name + "Epoch"] = date ? json(epochSeconds(*date)) : json(nullptr);
}

json textOrNull(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

const char* validityKey(ClientCertificate::Validity validity) {
    // notYetValid leaves the switch, and any value not listed also ends at the final return.
    switch (validity) {
    case ClientCertificate::Validity::valid:
        return "valid";
    case ClientCertificate::Validity::expired:
        return "expired";
    case ClientCertificate::Validity::notYetValid:
        break;
    }
    return "notYetValid";
}

std::string certificateText(const ClientCertificate& certificate) {
    switch (certificate.validity) {
    case ClientCertificate::Validity::valid:
        return certificate.name +
               (certificate.notAfter ? ", gültig bis " + localDate(*certificate.notAfter) : std::string());
    case ClientCertificate::Validity::expired:
        return certificate.name + ", abgelaufen am " + localDate(certificate.notAfter.value_or(Date()));
    case ClientCertificate::Validity::notYetValid:
        break;
    }
    return certificate.name + ", gültig erst ab " + localDate(certificate.notBefore.value_or(Date()));
}

// Performance data as monitoring plugins write it: 'label'=value[unit];warn;crit;min.
std::string performanceData(const BackupState& state, const StatusThresholds& limits, Date now) {
    // Age thresholds go out as seconds with a minimum of 0; 26 and 48 hours give
    // ";93600;172800;0".
    const std::string ranges =
        ";" + std::to_string(limits.warning.count()) + ";" + std::to_string(limits.critical.count()) + ";0";
    std::string data;
    // Items are joined with single spaces, with none before the first.
    const auto add = [&](const std::string& item) { data += (data.empty() ? "" : " ") + item; };
    if (state.backupAge)
        add("age=" + std::to_string(state.backupAge->count()) + "s" + ranges);
    if (state.successAge)
        add("last_success=" + std::to_string(state.successAge->count()) + "s" + ranges);
    // The warning level is one below the failure limit because a plain range N alerts only above
    // N: with a limit of 3 the item ends ";2;;0", so the warning starts at the third failure in a
    // row. The critical level stays empty.
    add("failures=" + std::to_string(state.runs.consecutiveFailures) + ";" + std::to_string(limits.failures - 1) +
        ";;0");
    if (state.newestSize)
        add("size=" + std::to_string(*state.newestSize) + "B;;;0");
    // A notAfter of Date::max adds no item. The range "P:" alerts below P, so the warning fires
    // once fewer seconds remain than the warning period, and "0:" turns critical once the
    // certificate has expired.
    if (state.certificate && state.certificate->notAfter && *state.certificate->notAfter != Date::max()) {
        const auto left = duration_cast<seconds>(*state.certificate->notAfter - now).count();
        add("certificate_remaining=" + std::to_string(left) + "s;" +
            std::to_string(duration_cast<seconds>(kCertificateWarningPeriod).count()) + ":;0:");
    }
    return data;
}

std::string verdictOrUntested(const BackupState& state) {
    // A missing file outranks damage, and damage outranks the stored verdict; with none of these
    // the backup counts as untested.
    if (state.newestMissing)
        return "fehlt";
    if (state.newestDamage)
        return "beschädigt: " + *state.newestDamage;
    return state.newestVerdict ? verdictText(*state.newestVerdict) : std::string("nicht geprüft");
}

std::string newestVerdictKey(const BackupState& state) {
    // Uses the same order as verdictOrUntested, so the text and the JSON agree.
    if (state.newestMissing)
        return "missing";
    if (state.newestDamage)
        return "damaged";
    return state.newestVerdict ? verdictCode(*state.newestVerdict) : std::string("untested");
}

} // namespace

BackupStatus formatBackupStatus(const BackupState& state, const BackupStateInputs& inputs,
                                const std::filesystem::path& settingsFile) {
    const SettingsSnapshot& settings = inputs.settings;
    const Date now = inputs.now;
    // Every age is measured from inputs.now, the instant the state was judged at, so the two forms
    // agree.
    const auto age = [&](Date date) { return duration_cast<seconds>(now - date); };

    std::string summary;
    // Nothing recorded names the settings file; no problems gives the newest-backup line;
    // otherwise the problems are joined with "; ".
    if (state.state == MonitoringState::unknown) {
        summary = "Kein Zustand gespeichert (" + settingsFile.string() + ")";
    } else if (state.problems.empty()) {
        summary = "Neuestes Backup " + settings.lastBackupFilename.value_or("") + ", " +
                  ageText(state.backupAge.value_or(seconds(0))) + ", " + verdictOrUntested(state);
    } else {
        for (const auto& problem : state.problems)
            summary += (summary.empty() ? "" : "; ") + problem;
    }

    BackupStatus status;
    status.state = state.state;
    std::string& text = status.text;
    text = std::string("VENDARO BACKUP ") + stateWord(state.state) + " - " + summary;
    // The "|" and the performance data follow only when a state was recorded.
    if (state.state != MonitoringState::unknown)
        text += "|" + performanceData(state, inputs.thresholds, now);
    text += "\n";
    // Both the file name and the creation date are needed; if either is missing the line reads
    // "keines".
    if (settings.lastBackupFilename && settings.lastBackupCreated)
        text += "Neuestes Backup: " + *settings.lastBackupFilename + " vom " + localDate(*settings.lastBackupCreated) +
                " (" + ageText(age(*settings.lastBackupCreated)) + ") – " + verdictOrUntested(state) + "\n";
    else
        text += "Neuestes Backup: keines\n";
    const auto& readable = state.newestReadable;
    // The newest readable backup can differ from the newest one when that one is damaged or
    // missing.
    text += "Letztes gutes Backup: " +
            (readable ? readable->backup.filename().string() + " vom " + localDate(readable->created)
                      : std::string("keines")) +
            "\n";
    text += "Letzter Bericht: " +
            (settings.lastReportSet
                 ? *settings.lastReportSet +
                       (settings.lastReportCreated ? " vom " + localDate(*settings.lastReportCreated) : std::string())
                 : std::string("keiner")) +
            "\n";
    text += "Letzte Prüfung: " + (settings.lastCheck ? localDate(*settings.lastCheck) : std::string("noch nie")) + "\n";
    text += "Letzter erfolgreicher Lauf: " +
            (state.runs.lastSuccess ? localDate(*state.runs.lastSuccess) : std::string("keiner aufgezeichnet")) + "\n";
    text += "Fehlgeschlagene Läufe in Folge: " + std::to_string(state.runs.consecutiveFailures) + "\n";
    text += "Client-Zertifikat: " + (state.certificate ? certificateText(*state.certificate) : std::string("keines")) +
            "\n";
    text += "Letzter Fehler: " + settings.lastError.value_or("keiner") + "\n";
    if (settings.lastReportError)
        text += "Letzter Berichtsfehler: " + *settings.lastReportError + "\n";

    json newest = nullptr;
    // Built under the same condition as the text line, so JSON has an object exactly when the text
    // names a newest backup.
    if (settings.lastBackupFilename && settings.lastBackupCreated) {
        newest = {{"file", *settings.lastBackupFilename},
                  {"path", state.newestPath->string()},
                  {"ageSeconds", age(*settings.lastBackupCreated).count()},
                  {"exists", !state.newestMissing},
                  {"size", state.newestSize ? json(*state.newestSize) : json(nullptr)},
                  {"expectedSize", state.expectedSize ? json(*state.expectedSize) : json(nullptr)},
                  {"verdict", newestVerdictKey(state)},
                  {"damage", nullptr},
                  {"text", verdictOrUntested(state)}};
        putDate(newest, "created", settings.lastBackupCreated);
        if (state.newestVerdict && state.newestVerdict->damage) {
            const std::string code = verdictCode(*state.newestVerdict);
            // Keeps the part of the verdict code after its first ':'; a code without one is copied
            // whole, since npos plus one wraps to 0.
            newest["damage"] = code.substr(code.find(':') + 1);
        } else if (state.newestDamage) {
            // A damaged state without a damaged verdict is reported as a size problem.
            newest["damage"] = "size";
        }
    }
    json newestReadable = nullptr;
    if (readable) {
        newestReadable = {{"file", readable->backup.filename().string()},
                          {"path", readable->backup.string()},
                          {"ageSeconds", age(readable->created).count()}};
        putDate(newestReadable, "created", readable->created);
    }
    json report = nullptr;
    if (settings.lastReportSet) {
        // fileCount comes from the settings as stored and is not recounted on disk.
        report = {{"name", *settings.lastReportSet}, {"fileCount", settings.lastReportFileCount}};
        putDate(report, "created", settings.lastReportCreated);
    }
    json certificate = nullptr;
    if (state.certificate) {
        certificate = {{"name", state.certificate->name},
                       {"validity", validityKey(state.certificate->validity)},
                       {"expiresSoon", state.certificateExpiresSoon}};
        // Date::max and Date::min are written as null like a missing date, so these extreme values
        // never reach isoDate or the epoch count.
        const auto representable = [](const std::optional<Date>& date) {
            return date && *date != Date::max() && *date != Date::min() ? date : std::nullopt;
        };
        putDate(certificate, "notBefore", representable(state.certificate->notBefore));
        putDate(certificate, "notAfter", representable(state.certificate->notAfter));
    }
    json document = {{"state", stateKey(state.state)},
                     {"exitCode", static_cast<int>(state.state)},
                     {"summary", summary},
                     {"problems", state.problems},
                     {"newestBackup", newest},
                     {"newestReadableBackup", newestReadable},
                     {"stale", state.stale},
                     {"lastReportSet", report},
                     {"consecutiveFailures", state.runs.consecutiveFailures},
                     {"certificate", certificate},
                     {"lastError", textOrNull(settings.lastError)},
                     {"lastReportError", textOrNull(settings.lastReportError)},
                     {"thresholds",
                      {{"warningSeconds", inputs.thresholds.warning.count()},
                       {"criticalSeconds", inputs.thresholds.critical.count()},
                       {"failures", inputs.thresholds.failures}}}};
    putDate(document, "now", now);
    putDate(document, "lastCheck", settings.lastCheck);
    putDate(document, "lastSuccess", state.runs.lastSuccess);
    putDate(document, "lastFailure", state.runs.lastFailure);
    // Indented by two spaces with non-ASCII kept as UTF-8; invalid UTF-8 in any string becomes
    // U+FFFD instead of making dump throw.
    status.json = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    return status;
}

int runStatusCommand(bool asJson, const StatusThresholds& thresholds, std::FILE* out, SystemLog& log) {
    // The store's notes on skipped files belong to runs; a monitoring poll every few minutes
    // would repeat them.
    struct QuietLog final : SystemLog {
        // Discards every line; it is used only while reading the identity store, while the
        // settings get the caller's log.
        void write(std::string_view) override {}
    } quiet;
    BackupStateInputs inputs;
    inputs.now = std::chrono::system_clock::now();
    inputs.thresholds = thresholds;
    // Whether the program ever ran for this user: a missing or unreadable settings file leaves
    // nothing to judge by (a monitoring agent running as the wrong user sees exactly this).
    inputs.stateRecorded = readWholeFile(Settings::defaultFilePath()).has_value();
    inputs.settings = Settings::shared(log).snapshot();
    inputs.verdicts = BackupVerdicts::shared().entries();
    inputs.runs = RunHistory::shared().read();
    // The certificate is chosen among the stored candidates and judged against the same instant as
    // everything else.
    inputs.certificate = clientCertificate(readIdentityStore(identityStoreFolder(), quiet).candidates, inputs.now);
    const BackupState state = judgeBackupState(inputs);
    const BackupStatus status = formatBackupStatus(state, inputs, Settings::defaultFilePath());
    const std::string& output = asJson ? status.json : status.text;
    // Writing counts as done only if every byte was written and the flush succeeded.
    const bool written = std::fwrite(output.data(), 1, output.size(), out) == output.size() && std::fflush(out) == 0;
    // JSON returns 0 when written and 3 (unknown) when not; the text form returns the judged state
    // even if writing failed.
    if (asJson)
        return written ? 0 : static_cast<int>(MonitoringState::unknown);
    return static_cast<int>(status.state);
}

} // namespace vendaro
