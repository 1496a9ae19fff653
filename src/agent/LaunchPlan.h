#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vendaro {

// What one start of vendaro-backup does, decided before Qt starts from its arguments and from
// whether another instance holds the single-instance lock. The one argument the program takes
// comes from the file manager: "--import FILE" (de.vendaro.Backup.Import.desktop).
struct LaunchPlan {
    enum class Then {
        end,                // another instance runs: nothing (more) to do here
        runAgent,           // this process is the agent
        runAgentIfImported, // the agent, once the import gave a certificate the runs can use
    };
    // Imported before anything else; absolute, as the file manager's working folder is not ours.
    std::optional<std::filesystem::path> importFile;
    Then then = Then::runAgent;
};

// A second start without a file ends before it reads or writes anything of the first one's; with
// a file it imports and ends, and the running agent sees the store change. Arguments other than
// "--import FILE" are ignored, as a desktop entry's stray field codes would be.
LaunchPlan planLaunch(const std::vector<std::string>& args, bool anotherInstanceRuns);

} // namespace vendaro
