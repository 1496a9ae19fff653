#include "cli/SyncCommand.h"

#include "backup/SyncService.h"
#include "base/BuildInfo.h"
#include "base/RunLoop.h"
#include "base/SerialQueue.h"
#include "cli/ProgressBar.h"
#include "platform/HttpClientFactory.h"
#include "platform/Syslog.h"
#include "reports/ReportService.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace vendaro {

namespace {

std::string localTime(Date date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm fields{};
    localtime_r(&t, &fields);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%d.%m.%Y, %H:%M", &fields);
    return buffer;
}

std::string createdText(const Manifest& manifest) {
    if (auto created = parseInternetDateTime(manifest.created))
        return " (erstellt " + localTime(*created) + ")";
    return "";
}

int printBackupOutcome(const SyncOutcome& outcome) {
    switch (outcome.kind()) {
    case SyncOutcome::Kind::upToDate:
        std::printf("Backup ist aktuell: %s%s\n", outcome.manifest().filename.c_str(),
                    createdText(outcome.manifest()).c_str());
        return 0;
    case SyncOutcome::Kind::downloaded:
        std::printf("Backup heruntergeladen und geprüft: %s%s\n", outcome.location().c_str(),
                    createdText(outcome.manifest()).c_str());
        return 0;
    case SyncOutcome::Kind::failed:
        std::printf("Backup fehlgeschlagen: %s\n", userMessage(outcome.error()).c_str());
        return 1;
    }
    return 1;
}

int printReportOutcome(const ReportOutcome& outcome) {
    switch (outcome.kind()) {
    case ReportOutcome::Kind::upToDate:
        std::printf("Bericht ist aktuell: %s\n", outcome.manifest().set.c_str());
        return 0;
    case ReportOutcome::Kind::downloaded:
        std::printf("Bericht heruntergeladen und geprüft: %s (%zu Dateien)\n", outcome.directory()->c_str(),
                    outcome.manifest().files.size());
        return 0;
    case ReportOutcome::Kind::empty:
        std::printf("Der aktuelle Bericht %s enthält keine Dateien.\n", outcome.manifest().set.c_str());
        return 0;
    case ReportOutcome::Kind::failed:
        std::printf("Bericht fehlgeschlagen: %s\n", userMessage(outcome.error()).c_str());
        return 1;
    }
    return 1;
}

} // namespace

std::string syncCommandUsage() {
    return "Aufruf: vendaro-backup-sync [--server URL] [--ca-file DATEI] [--generate]\n"
           "\n"
           "Holt das neueste Backup vom Server, prüft Größe und SHA-256-Prüfsumme und legt es\n"
           "im Backup-Ordner ab; danach den aktuellen Bericht in den Berichte-Ordner. So arbeitet\n"
           "auch der stündliche Abgleich des Programms.\n"
           "\n"
           "  --server URL      Adresse des Servers (Vorgabe: " +
           std::string(buildInfo::serverURL) +
           ")\n"
           "  --ca-file DATEI   zusätzliches vertrauenswürdiges Stammzertifikat (PEM)\n"
           "  --generate        den Server einen neuen Bericht erstellen lassen und herunterladen\n"
           "  --help            diese Hilfe\n"
           "\n"
           "Rückgabewert: 0 bei Erfolg, 1 bei einem Fehler, 2 bei falschem Aufruf.\n";
}

std::variant<SyncCommandOptions, std::string> parseSyncCommandOptions(const std::vector<std::string>& args) {
    SyncCommandOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&](const char* name) -> std::optional<std::string> {
            const std::string prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) == 0)
                return arg.substr(prefix.size());
            if (arg == name && i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--generate") {
            options.generate = true;
        } else if (arg.rfind("--server", 0) == 0) {
            auto server = value("--server");
            if (!server)
                return std::string("--server braucht eine Adresse.");
            if (server->rfind("https://", 0) != 0)
                return "Die Adresse muss mit https:// beginnen: " + *server;
            options.server = *server;
        } else if (arg.rfind("--ca-file", 0) == 0) {
            auto file = value("--ca-file");
            if (!file)
                return std::string("--ca-file braucht eine Datei.");
            options.caFile = *file;
        } else {
            return "Unbekannte Angabe: " + arg;
        }
    }
    return options;
}

int runSyncCommand(const SyncCommandOptions& options) {
    RunLoop mainLoop("main");
    Syslog log;
    SystemClock clock;

    HttpClientOptions clientOptions;
    clientOptions.baseURL = Url(options.server.empty() ? buildInfo::serverURL : options.server);
    clientOptions.extraTrustAnchor = options.caFile;
    auto client = makeHttpClient(clientOptions);

    Settings& settings = Settings::shared();
    SyncService backup(settings, *client, mainLoop, std::make_unique<SerialQueue>("Halvora.sync"), log, clock);

    ProgressBar progressBar(stderr, ::isatty(STDERR_FILENO) == 1);
    // Progress arrives on the session's thread; the bar is drawn only from there.
    backup.setProgressHandler([&progressBar](TransferProgress progress) { progressBar.update(progress); });

    ReportService reports(settings, *client, mainLoop, std::make_unique<SerialQueue>("Halvora.reports"), log, clock);

    int exitCode = 0;
    const auto runReports = [&](ReportActivity activity) {
        reports.run(activity, [&](ReportOutcome outcome) {
            exitCode = std::max(exitCode, printReportOutcome(outcome));
            mainLoop.quit();
        });
    };
    mainLoop.post([&] {
        if (options.generate) {
            std::printf("Der Server erstellt einen neuen Bericht …\n");
            std::fflush(stdout);
            return runReports(ReportActivity::generating);
        }
        // As the hourly timer does: the backup first, then the report set.
        backup.sync([&](SyncOutcome outcome) {
            progressBar.finish();
            exitCode = printBackupOutcome(outcome);
            runReports(ReportActivity::syncing);
        });
    });
    mainLoop.run();
    return exitCode;
}

} // namespace vendaro
