#include "cli/ImportIdentityCommand.h"
#include "cli/SyncCommand.h"
#include "cli/TerminalPassword.h"
#include "platform/IdentityStore.h"

#include <clocale>
#include <cstdio>

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, ""); // system error texts in the user's language
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = vendaro::parseSyncCommandOptions(args);
    if (auto* message = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "%s\n\n%s", message->c_str(), vendaro::syncCommandUsage().c_str());
        return 2;
    }
    const auto& options = std::get<vendaro::SyncCommandOptions>(parsed);
    if (options.help) {
        std::printf("%s", vendaro::syncCommandUsage().c_str());
        return 0;
    }
    if (!options.importIdentity.empty()) {
        const auto file = options.importIdentity;
        const auto askPassword = [&file] {
            return vendaro::readPasswordFromTerminal("Passwort für " + file.filename().string() + ": ");
        };
        return vendaro::runImportIdentityCommand(file, vendaro::identityStoreFolder(), options.quiet, askPassword,
                                                 stdout, stderr);
    }
    return vendaro::runSyncCommand(options);
}
