#pragma once

#include "platform/HttpClientFactory.h"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vendaro {

struct SyncCommandOptions {
    std::string server;                       // base URL; empty: the built-in one
    std::filesystem::path caFile;             // a trusted root in addition to the system's
    bool generate = false;                    // ask the server for a new report set
    bool quiet = false;                       // print failures only
    std::filesystem::path importIdentity;     // not empty: import this identity file, nothing else
    bool verify = false;                      // test the backups on disk, nothing else
    std::vector<std::filesystem::path> files; // with verify: these instead of the backup folder
    bool status = false;                      // print the recorded state, nothing else
    bool json = false;                        // with status: as one JSON object
    std::optional<int> warningHours;          // with status: in place of 26
    std::optional<int> criticalHours;         // with status: in place of 48
    bool help = false;
};

// The arguments after the program name; a German message for bad use.
std::variant<SyncCommandOptions, std::string> parseSyncCommandOptions(const std::vector<std::string>& args);
// builtInServerURL: the server the program was built for, named as the default of --server.
std::string syncCommandUsage(const std::string& builtInServerURL);

// One run as the hourly timer would start it, printed for a person; 0 on success. builtIn:
// the server the program was built for (builtInServerOptions), which --server and --ca-file
// override. The progress bar is drawn only when stderr is a terminal and not quiet, so cron and
// timers mail nothing but the outcome (with quiet: failures only).
int runSyncCommand(const SyncCommandOptions& options, HttpClientOptions builtIn);

} // namespace vendaro
