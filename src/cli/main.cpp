#include "base/BuildInfo.h"
#include "cli/ImportIdentityCommand.h"
#include "cli/StatusCommand.h"
#include "cli/SyncCommand.h"
#include "cli/TerminalPassword.h"
#include "cli/VerifyCommand.h"
#include "platform/IdentityStore.h"
#include "platform/Syslog.h"
#include "settings/Settings.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

namespace {

// libcurl comes with librtmp and through it GnuTLS, whose constructor sets the whole library up
// as it is loaded (0.6 MiB of its pages) although this command speaks TLS through OpenSSL alone.
// Only GNUTLS_NO_IMPLICIT_INIT in the environment stops that, and only when it is there before
// the libraries are loaded: so a sync run, whose peak memory counts, starts itself once more
// with it set; that costs one more load of the libraries, which the short commands are spared.
// Should the exec fail, the run goes on as it is. A user's own value is left alone.
void restartWithoutGnutlsSetUp(char** argv) {
    if (std::getenv("GNUTLS_NO_IMPLICIT_INIT") || ::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0) != 0)
        return;
    ::execv("/proc/self/exe", argv);
    ::unsetenv("GNUTLS_NO_IMPLICIT_INIT");
}

} // namespace

int main(int argc, char** argv) {
    // The run's threads hand buffers along and hardly allocate; a heap per thread would cost
    // more resident memory than the lock it saves.
    mallopt(M_ARENA_MAX, 1);
    std::setlocale(LC_ALL, ""); // system error texts in the user's language
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = vendaro::parseSyncCommandOptions(args);
    if (auto* message = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "%s\n\n%s", message->c_str(),
                     vendaro::syncCommandUsage(vendaro::buildInfo::serverURL).c_str());
        return 2;
    }
    const auto& options = std::get<vendaro::SyncCommandOptions>(parsed);
    if (options.help) {
        std::printf("%s", vendaro::syncCommandUsage(vendaro::buildInfo::serverURL).c_str());
        return 0;
    }
    if (options.verify || options.status) {
        // Reading the settings may recover them from their previous copy, which is logged.
        static vendaro::Syslog log;
        if (options.verify)
            return vendaro::runVerifyCommand(options.files, vendaro::Settings::shared(log).backupFolder(), stdout);
        vendaro::StatusThresholds thresholds;
        if (options.warningHours)
            thresholds.warning = std::chrono::hours(*options.warningHours);
        if (options.criticalHours)
            thresholds.critical = std::chrono::hours(*options.criticalHours);
        return vendaro::runStatusCommand(options.json, thresholds, stdout, log);
    }
    if (!options.importIdentity.empty()) {
        const auto file = options.importIdentity;
        const auto askPassword = [&file] {
            return vendaro::readPasswordFromTerminal("Passwort für " + file.filename().string() + ": ");
        };
        return vendaro::runImportIdentityCommand(file, vendaro::identityStoreFolder(), options.quiet, askPassword,
                                                 stdout, stderr);
    }
    restartWithoutGnutlsSetUp(argv);
    return vendaro::runSyncCommand(
        options, vendaro::builtInServerOptions(vendaro::buildInfo::serverURL, vendaro::buildInfo::extraTrustAnchor));
}
