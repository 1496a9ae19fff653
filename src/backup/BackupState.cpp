/*
 * Judges a backup's health from the settings snapshot, run history, verdicts, certificate and
 * thresholds, and supplies the German texts and state names that go with it. judgeBackupState
 * first fills the descriptive fields: the ages, the newest file's size, verdict and damage, the
 * newest readable backup and the certificate flags. It then collects problems, each with a
 * MonitoringState, and sorts them by severity; the first problem gives the overall state, and no
 * problems means ok. The size check and the search for a readable backup both stat files, so the
 * result depends on the disk at call time.
 */
#include "backup/BackupState.h"

#include "backup/Staleness.h"

#include <algorithm>
#include <sys/stat.h>

namespace vendaro {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

std::string localDate(Date date) {
    return formatLocalDate(date, "%d.%m.%Y, %H:%M");
}

// Integer division drops the remainder: 5400 s gives "1 Stunde", 7200 s gives "2 Stunden".
std::string hoursText(seconds threshold) {
    const auto hours = threshold.count() / 3600;
    return std::to_string(hours) + (hours == 1 ? " Stunde" : " Stunden");
}

// The size of the regular file at path; none when there is none (a link is followed: the user
// may have linked the folder elsewhere, and a backup is judged by what a restore would read).
std::optional<std::int64_t> regularFileSize(const std::filesystem::path& path) {
    struct stat info {};
    // A failed stat and a path that is not a regular file, such as a folder, both give none, which
    // the caller counts as a missing backup.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

} // namespace

// With no readable backup the text ends in "kein lesbares Backup".
std::string damagedNewestText(const std::optional<std::string>& lastGood) {
    return "Neuestes Backup beschädigt \u2013 " +
           (lastGood ? "letztes gutes Backup: " + *lastGood : std::string("kein lesbares Backup"));
}

// Unknown, and any value outside the listed cases, falls through to the final return, so every
// input gets a word.
const char* stateWord(MonitoringState state) {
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

// Falls through to "unknown" just as stateWord does.
const char* stateKey(MonitoringState state) {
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

BackupState judgeBackupState(const BackupStateInputs& in) {
    const SettingsSnapshot& settings = in.settings;
    const StatusThresholds& limits = in.thresholds;
    // A date later than now gives a negative age, which is at or under any threshold that is not
    // negative.
    const auto age = [&](Date date) { return duration_cast<seconds>(in.now - date); };

    BackupState result;
    result.runs = in.runs;
    result.certificate = in.certificate;
    result.newestPath = settings.lastBackupPath();
    result.newestCreated = settings.lastBackupCreated;
    if (settings.lastBackupCreated)
        result.backupAge = age(*settings.lastBackupCreated);
    if (in.runs.lastSuccess)
        result.successAge = age(*in.runs.lastSuccess);
    result.stale = isStale(settings.lastBackupCreated, in.now);

    if (result.newestPath) {
        result.newestSize = regularFileSize(*result.newestPath);
        result.newestMissing = !result.newestSize;
        // There is no break, so when several entries name the same path, the last one wins.
        for (const auto& entry : in.verdicts)
            if (entry.backup == *result.newestPath)
                result.newestVerdict = entry.verdict;
        // The recorded size belongs to the run history's backup, so it is compared only when that
        // is the same file.
        if (in.runs.backup == *result.newestPath)
            result.expectedSize = in.runs.backupSize;
        // A damage reported by the verdict takes precedence; the size comparison is used only when
        // there is none.
        if (result.newestVerdict && result.newestVerdict->damage)
            result.newestDamage = damageText(*result.newestVerdict->damage);
        else if (result.newestSize && result.expectedSize && *result.newestSize != *result.expectedSize)
            // Cut short or written over since it was installed: a restore would fail or restore
            // something else, whatever the test said at the time.
            result.newestDamage = "Größe " + std::to_string(*result.newestSize) + " statt " +
                                  std::to_string(*result.expectedSize) + " Bytes";
    }
    // A readable backup that is gone since, or the newest found damaged by its size, is no comfort.
    for (const auto& entry : in.verdicts) {
        // Skips unreadable entries, and also the newest backup's own entry once that backup is
        // judged damaged.
        if (!entry.verdict.readable() || (result.newestDamage && entry.backup == result.newestPath))
            continue;
        // The comparison is >=, so a later entry with the same creation time replaces an earlier
        // one; the file must also still exist.
        if ((!result.newestReadable || entry.created >= result.newestReadable->created) &&
            regularFileSize(entry.backup))
            result.newestReadable = entry;
    }

    if (in.certificate) {
        result.certificateExpiresSoon = in.certificate->expiresSoon(in.now);
        result.certificateUnusable = in.certificate->validity != ClientCertificate::Validity::valid;
    }

    std::vector<std::pair<MonitoringState, std::string>> problems;
    const auto add = [&](MonitoringState state, std::string text) { problems.emplace_back(state, std::move(text)); };
    using enum MonitoringState;
    // The descriptive fields above are kept even here; only the problems and the state are cut
    // short.
    if (!in.stateRecorded) {
        result.state = unknown;
        result.problems.push_back("Kein Zustand gespeichert");
        return result;
    }
    if (!settings.lastBackupFilename || !settings.lastBackupCreated) {
        add(critical, "Noch kein Backup vorhanden");
    } else {
        if (result.newestMissing)
            add(critical, "Neuestes Backup fehlt: " + result.newestPath->string());
        else if (result.newestDamage && !result.newestReadable)
            add(critical, damagedNewestText(std::nullopt));
        else if (result.newestDamage)
            add(warning, damagedNewestText(result.newestReadable->backup.filename().string() + " vom " +
                                           localDate(result.newestReadable->created)));
        // This dereference is safe, because this branch runs only when lastBackupCreated is set.
        // With limits of 24 h and 48 h, an age of 30 h adds one warning, and 50 h adds only the
        // critical problem.
        if (*result.backupAge > limits.critical)
            add(critical, "Backup ist älter als " + hoursText(limits.critical));
        else if (*result.backupAge > limits.warning)
            add(warning, "Backup ist älter als " + hoursText(limits.warning));
    }
    // No recorded success adds nothing here; the backup's own age above covers that case.
    if (result.successAge && *result.successAge > limits.critical)
        add(critical, "Letzter erfolgreicher Lauf vor mehr als " + hoursText(limits.critical));
    else if (result.successAge && *result.successAge > limits.warning)
        add(warning, "Letzter erfolgreicher Lauf vor mehr als " + hoursText(limits.warning));
    // The comparison is >=, so reaching the limit exactly already adds a warning.
    if (in.runs.consecutiveFailures >= limits.failures)
        add(warning, std::to_string(in.runs.consecutiveFailures) + " Läufe in Folge fehlgeschlagen");
    if (in.certificate) {
        const ClientCertificate& certificate = *in.certificate;
        if (certificate.validity == ClientCertificate::Validity::expired && certificate.notAfter)
            add(critical, "Client-Zertifikat abgelaufen am " + localDate(*certificate.notAfter));
        else if (certificate.validity == ClientCertificate::Validity::notYetValid && certificate.notBefore)
            add(critical, "Client-Zertifikat erst ab " + localDate(*certificate.notBefore) + " gültig");
        else if (result.certificateExpiresSoon)
            add(warning, "Client-Zertifikat läuft am " + localDate(*certificate.notAfter) + " ab");
    }

    // Sorts by the enum's numeric value, highest first; the sort is stable, so problems of equal
    // state keep the order in which they were added.
    std::stable_sort(problems.begin(), problems.end(), [](const auto& a, const auto& b) {
        return static_cast<int>(a.first) > static_cast<int>(b.first);
    });
    result.state = problems.empty() ? ok : problems.front().first;
    for (auto& problem : problems)
        result.problems.push_back(std::move(problem.second));
    return result;
}

} // namespace vendaro
