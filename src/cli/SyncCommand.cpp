/*
 * Parses the command line of the sync tool and runs its default job: fetch the newest backup, then
 * the current report, or only have a report generated. parseSyncCommandOptions turns the arguments
 * into SyncCommandOptions or a German error message. runSyncCommand builds the HTTP client, the
 * backup and report services and a main run loop, posts the work onto that loop and returns once
 * the report callback quits it. Printer and the print helpers turn each outcome into lines on
 * stdout and an exit code.
 */
#include "cli/SyncCommand.h"

#include "base/AsciiText.h"

#include "backup/BackupVerdicts.h"
#include "backup/RunHistory.h"
#include "backup/SyncService.h"
#include "base/FileOps.h"
#include "base/RunLoop.h"
#include "base/SerialQueue.h"
#include "cli/ProgressBar.h"
#include "platform/HttpClientFactory.h"
#include "platform/IdentityStore.h"
#include "platform/Syslog.h"
#include "reports/ReportService.h"

#include <algorithm>
#include <cstdio>
#include <getopt.h>
#include <optional>
#include <unistd.h>

namespace vendaro {

namespace {

std::string createdText(const Manifest& manifest) {
    // The suffix is added only when the manifest date parses; otherwise the line goes without it.
    if (auto created = parseInternetDateTime(manifest.created))
        return " (erstellt " + formatLocalDate(*created, "%d.%m.%Y, %H:%M") + ")";
    return "";
}

std::string fileCountText(std::size_t count) {
    // One file gives "1 Datei", any other count "<n> Dateien", 0 included.
    return count == 1 ? std::string("1 Datei") : std::to_string(count) + " Dateien";
}

// Success lines go to stdout unless quiet; failures always.
class Printer {
public:
    explicit Printer(bool quiet) : quiet_(quiet) {}

    void success(const std::string& line) const {
        if (!quiet_)
            write(line);
    }
    void failure(const std::string& line) const { write(line); }

private:
    static void write(const std::string& line) {
        // Failures go to stdout too, not stderr; each line is flushed at once so it is not held
        // back when stdout is a pipe or a file.
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

    bool quiet_;
};

// A run whose results did not reach the settings: the files are there, but the menu and the
// next run do not know of them, so the command does not report plain success.
int printRecordFailure(const Printer& print, const std::optional<Error>& failure) {
    if (!failure)
        return 0;
    print.failure(recordFailureMessage(*failure));
    return 1;
}

int printBackupResult(const Printer& print, const SyncOutcome& outcome) {
    // upToDate and a sound download give 0; a damaged download and a failure give 1. The return
    // after the switch gives 1 for any value not listed.
    switch (outcome.kind()) {
    case SyncOutcome::Kind::upToDate:
        print.success("Backup ist aktuell: " + outcome.manifest().filename + createdText(outcome.manifest()));
        return 0;
    case SyncOutcome::Kind::downloaded:
        // A damaged backup is installed all the same, but cron and timers must hear of it.
        if (outcome.isDamaged()) {
            print.failure("Backup heruntergeladen, aber beschädigt (" + damageText(*outcome.verdict()->damage) +
                          "): " + outcome.location().string() + createdText(outcome.manifest()));
            return 1;
        }
        // The verdict's text is added only when the outcome has one.
        print.success("Backup heruntergeladen und geprüft: " + outcome.location().string() +
                      createdText(outcome.manifest()) +
                      (outcome.verdict() ? " – " + verdictText(*outcome.verdict()) : std::string()));
        return 0;
    case SyncOutcome::Kind::failed:
        print.failure("Backup fehlgeschlagen: " + userMessage(outcome.error()));
        return 1;
    }
    return 1;
}

int printReportResult(const Printer& print, const ReportOutcome& outcome) {
    switch (outcome.kind()) {
    case ReportOutcome::Kind::upToDate:
        // The folder, as after a download: that is where the user looks, not the server's name.
        print.success("Bericht ist aktuell: " +
                      (outcome.directory() ? outcome.directory()->string() : outcome.manifest().set));
        return 0;
    case ReportOutcome::Kind::downloaded:
        print.success("Bericht heruntergeladen und geprüft: " + outcome.directory()->string() + " (" +
                      fileCountText(outcome.manifest().files.size()) + ")");
        return 0;
    case ReportOutcome::Kind::empty:
        // An empty report set still counts as success.
        print.success("Der aktuelle Bericht " + outcome.manifest().set + " enthält keine Dateien.");
        return 0;
    case ReportOutcome::Kind::failed:
        print.failure("Bericht fehlgeschlagen: " + userMessage(outcome.error()));
        return 1;
    }
    return 1;
}

int printBackupOutcome(const Printer& print, const SyncOutcome& outcome) {
    // The worse of the two codes wins and both messages are printed: a good download whose results
    // could not be recorded still exits with 1.
    return std::max(printBackupResult(print, outcome), printRecordFailure(print, outcome.recordFailure()));
}

int printReportOutcome(const Printer& print, const ReportOutcome& outcome) {
    return std::max(printReportResult(print, outcome), printRecordFailure(print, outcome.recordFailure()));
}

// 1 to 100000 hours, digits only.
std::optional<int> positiveHours(std::string_view text) {
    // At most six digits keeps std::stoi well clear of int overflow; leading zeros pass, so "007"
    // is 7, and "0" fails the range check.
    if (text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), isAsciiDigit))
        return std::nullopt;
    const int hours = std::stoi(std::string(text));
    if (hours < 1 || hours > 100000)
        return std::nullopt;
    return hours;
}

} // namespace

std::string syncCommandUsage(const std::string& builtInServerURL) {
    return "Aufruf: vendaro-backup-sync [--server URL] [--ca-file DATEI] [--generate] [--quiet]\n"
           "       vendaro-backup-sync --import-identity DATEI [--quiet]\n"
           "       vendaro-backup-sync --verify [DATEI …]\n"
           "       vendaro-backup-sync --status [--json] [--warning STUNDEN] [--critical STUNDEN]\n"
           "\n"
           "Holt das neueste Backup vom Server, prüft Größe und SHA-256-Prüfsumme und legt es\n"
           "im Backup-Ordner ab; danach den aktuellen Bericht in den Berichtsordner. So arbeitet\n"
           "auch die stündliche Synchronisierung des Programms. Auf einem Terminal zeigt es den\n"
           "Fortschritt des Downloads; unter cron oder einem Timer nur das Ergebnis.\n"
           "\n"
           "  --server URL      Adresse des Servers (Vorgabe: " +
           builtInServerURL +
           ")\n"
           "  --ca-file DATEI   zusätzliches vertrauenswürdiges Stammzertifikat (PEM)\n"
           "  --generate        den Server einen neuen Bericht erstellen lassen und herunterladen\n"
           "  --quiet           nur Fehler ausgeben\n"
           "  --import-identity DATEI\n"
           "                    Client-Zertifikat mit Schlüssel (PKCS#12 oder PEM) in den\n"
           "                    Zertifikatsordner " +
           identityStoreFolder().string() +
           " übernehmen;\n"
           "                    ein Passwort wird auf dem Terminal abgefragt\n"
           "  --verify [DATEI …]\n"
           "                    jedes Backup im Backup-Ordner (oder die genannten Dateien) auf\n"
           "                    einen lesbaren gzip-Strom prüfen; Rückgabewert 0, wenn das neueste\n"
           "                    lesbar ist, sonst 1\n"
           "  --status          den bekannten Zustand ausgeben, ohne den Server zu fragen;\n"
           "                    Rückgabewert wie bei Überwachungs-Plugins: 0 OK, 1 WARNUNG,\n"
           "                    2 KRITISCH, 3 UNBEKANNT\n"
           "  --json            mit --status: als ein JSON-Objekt; Rückgabewert 0, der\n"
           "                    Zustand steht im Objekt\n"
           "  --warning STUNDEN, --critical STUNDEN\n"
           "                    mit --status: WARNUNG bzw. KRITISCH, wenn das neueste Backup\n"
           "                    oder der letzte erfolgreiche Lauf älter ist (Vorgabe: 26 und 48)\n"
           "  --help            diese Hilfe\n"
           "\n"
           "Rückgabewert: 0 bei Erfolg, 1 bei einem Fehler (auch bei einem beschädigten Backup),\n"
           "2 bei falschem Aufruf.\n";
}

std::variant<SyncCommandOptions, std::string> parseSyncCommandOptions(const std::vector<std::string>& args) {
    enum Option {
        help = 'h',
        quiet = 'q',
        // Long-only options start at 256 so their codes never equal a short option character such
        // as 'h' or 'q', or the ':' and '?' that getopt_long returns itself.
        generate = 256,
        importIdentity,
        server,
        caFile,
        verify,
        status,
        json,
        warning,
        critical
    };
    static const option longOptions[] = {
        {"help", no_argument, nullptr, help},
        {"quiet", no_argument, nullptr, quiet},
        {"generate", no_argument, nullptr, generate},
        {"import-identity", required_argument, nullptr, importIdentity},
        {"server", required_argument, nullptr, server},
        {"ca-file", required_argument, nullptr, caFile},
        {"verify", no_argument, nullptr, verify},
        {"status", no_argument, nullptr, status},
        {"json", no_argument, nullptr, json},
        {"warning", required_argument, nullptr, warning},
        {"critical", required_argument, nullptr, critical},
        {nullptr, 0, nullptr, 0},
    };
    // getopt_long wants a writable argv with the program name in front.
    std::vector<std::string> storage{"vendaro-backup-sync"};
    storage.insert(storage.end(), args.begin(), args.end());
    // argv points into the strings in storage, so storage must outlive every getopt_long call; the
    // trailing null is not counted in argc.
    std::vector<char*> argv;
    for (std::string& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    SyncCommandOptions options;
    optind = 0; // a fresh scan, also on a second call
    opterr = 0; // the messages are ours, in German
    for (;;) {
        // optind before this call, used below to name an unknown argument.
        const int previous = optind;
        // The leading ':' makes getopt_long return ':' for a missing value instead of '?', which
        // gives that case its own branch.
        const int option = getopt_long(argc, argv.data(), ":hq", longOptions, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case help:
            options.help = true;
            break;
        case quiet:
            options.quiet = true;
            break;
        case generate:
            options.generate = true;
            break;
        case verify:
            options.verify = true;
            break;
        case status:
            options.status = true;
            break;
        case json:
            options.json = true;
            break;
        case importIdentity:
            // An empty value, as in "--import-identity=", is rejected here, since getopt_long
            // accepts it.
            if (*optarg == '\0')
                return std::string("--import-identity braucht eine Datei.");
            options.importIdentity = optarg;
            break;
        case server:
            if (std::string_view(optarg).rfind("https://", 0) != 0)
                return "Die Adresse muss mit https:// beginnen: " + std::string(optarg);
            options.server = optarg;
            break;
        case caFile:
            // Not checked here; runSyncCommand reads the file and reports a failure there.
            options.caFile = optarg;
            break;
        case warning:
        case critical: {
            // Both options are parsed the same way; when one is repeated, the last value wins, as
            // for every value option here.
            const auto hours = positiveHours(optarg);
            if (!hours)
                return std::string(option == warning ? "--warning" : "--critical") +
                       " braucht eine ganze Zahl von Stunden (1 bis 100000), nicht: " + optarg;
            (option == warning ? options.warningHours : options.criticalHours) = *hours;
            break;
        }
        case ':': // a value missing
            // optopt holds the code of the option that lacked its value; of the options taking a
            // value, only --ca-file reaches the default branch.
            switch (optopt) {
            case importIdentity:
                return std::string("--import-identity braucht eine Datei.");
            case server:
                return std::string("--server braucht eine Adresse.");
            case warning:
            case critical:
                return std::string(optopt == warning ? "--warning" : "--critical") + " braucht eine Zahl von Stunden.";
            default:
                return std::string("--ca-file braucht eine Datei.");
            }
        default: // '?': not one of ours, nor a prefix of exactly one
            // An unknown short option leaves its character in optopt. Otherwise the argument just
            // scanned is named, its index clamped between previous and the last argument so it
            // always points into argv.
            if (optopt > 0 && optopt < 256)
                return "Unbekannte Angabe: -" + std::string(1, static_cast<char>(optopt));
            return "Unbekannte Angabe: " + std::string(argv[std::clamp(optind - 1, previous, argc - 1)]);
        }
    }
    // Operands (getopt_long moved them to the end) are the files for --verify, and only that.
    for (int i = optind; i < argc; ++i) {
        // Without --verify any operand is an error: "vendaro-backup-sync extra" reports "extra".
        if (!options.verify)
            return "Unbekannte Angabe: " + std::string(argv[i]);
        options.files.emplace_back(argv[i]);
    }
    // --import-identity may come only with --quiet; the other modes are caught by the count below.
    if (!options.importIdentity.empty() && (options.generate || !options.server.empty() || !options.caFile.empty()))
        return std::string("--import-identity verträgt sich nur mit --quiet.");
    // --help is not counted, so it can go with any mode.
    const int modes = (options.importIdentity.empty() ? 0 : 1) + (options.verify ? 1 : 0) + (options.status ? 1 : 0) +
                      (options.generate ? 1 : 0);
    if (modes > 1)
        return std::string("--import-identity, --verify, --status und --generate schließen einander aus.");
    if (options.json && !options.status)
        return std::string("--json gibt es nur mit --status.");
    if ((options.warningHours || options.criticalHours) && !options.status)
        return std::string("--warning und --critical gibt es nur mit --status.");
    // An absent side takes its default: --warning 50 alone fails against 48, --critical 20 alone
    // fails against 26, and equal values fail too.
    if (options.warningHours.value_or(26) >= options.criticalHours.value_or(48))
        return std::string("--warning muss weniger Stunden nennen als --critical.");
    return options;
}

int runSyncCommand(const SyncCommandOptions& options, HttpClientOptions builtIn) {
    // Both services get this loop; the command returns only once run() below ends, which the
    // report callback brings about with quit().
    RunLoop mainLoop("main");
    static Syslog log; // the shared settings keep it until the process ends
    SystemClock clock;

    const Printer print(options.quiet);

    HttpClientOptions clientOptions = std::move(builtIn);
    // --server replaces only the base URL; the other built-in options stay.
    if (!options.server.empty())
        clientOptions.baseURL = Url(options.server);
    // The root given at build time (demo builds) unless one is given here.
    if (!options.caFile.empty()) {
        clientOptions.extraTrustAnchorPem = readWholeFile(options.caFile).value_or("");
        // An empty file is treated like an unreadable one, since a read failure and empty content
        // both leave the string empty.
        if (clientOptions.extraTrustAnchorPem.empty()) {
            // Every connection would fail with a misleading TLS error; name the file instead.
            print.failure("Das Stammzertifikat " + options.caFile.string() +
                          " kann nicht gelesen werden. Bitte Pfad und Leserechte prüfen.");
            return 1;
        }
    }
    auto client = makeHttpClient(clientOptions);

    Settings& settings = Settings::shared(log);
    // Each service gets its own serial work queue under its own label and shares the settings,
    // client, loop, log and clock.
    SyncService backup(settings, *client, mainLoop, std::make_unique<SerialQueue>(SyncService::kWorkQueueLabel), log,
                       clock);
    backup.setVerdicts(BackupVerdicts::shared());
    backup.setRunHistory(RunHistory::shared());

    std::optional<ProgressBar> progressBar;
    // The same flag decides both the bar, drawn on stderr, and the lock-wait notes: stderr must be
    // a terminal and --quiet absent.
    const bool terminal = !options.quiet && ::isatty(STDERR_FILENO) == 1;
    if (terminal) {
        progressBar.emplace(stderr);
        // Progress arrives on the session's thread; the bar is drawn only from there.
        backup.setProgressHandler([&progressBar](TransferProgress progress) { progressBar->update(progress); });
    }

    ReportService reports(settings, *client, mainLoop, std::make_unique<SerialQueue>(ReportService::kWorkQueueLabel),
                          log, clock);
    if (terminal) {
        // Another run (the agent's, a second command) holds the folder: say why nothing moves.
        const auto sayWaiting = [] {
            std::fputs("Warte auf die laufende Synchronisierung …\n", stderr);
            std::fflush(stderr);
        };
        backup.setLockWaitHandler(sayWaiting);
        reports.setLockWaitHandler(sayWaiting);
    }

    int exitCode = 0;
    // Every path ends here: the report callback raises exitCode to the worse value and quits the
    // loop, so the loop runs until the report step is done.
    const auto runReports = [&](ReportActivity activity) {
        reports.run(activity, [&](ReportOutcome outcome) {
            exitCode = std::max(exitCode, printReportOutcome(print, outcome));
            mainLoop.quit();
        });
    };
    // Posted, so the work starts from within mainLoop.run() below.
    mainLoop.post([&] {
        if (options.generate) {
            print.success("Der Server erstellt einen neuen Bericht …");
            // With --generate no backup is fetched, and the exit code comes from the report alone.
            return runReports(ReportActivity::generating);
        }
        // As the hourly timer does: the backup first, then the report set.
        backup.sync([&](SyncOutcome outcome) {
            // The bar's line is ended first so the result starts on a line of its own.
            if (progressBar)
                progressBar->finish();
            // Assigned rather than combined with max; the report step that follows can only raise
            // it.
            exitCode = printBackupOutcome(print, outcome);
            runReports(ReportActivity::syncing);
        });
    });
    mainLoop.run();
    // 0 only when both steps succeeded and their results were recorded.
    return exitCode;
}

} // namespace vendaro
