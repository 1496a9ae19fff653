/*
 * Turns the arguments and the lock's state into a LaunchPlan: only exactly "--import" plus a
 * non-empty file sets importFile, and another instance wins over an import.
 */
#include "agent/LaunchPlan.h"

namespace vendaro {

LaunchPlan planLaunch(const std::vector<std::string>& args, bool anotherInstanceRuns) {
    LaunchPlan plan;
    if (args.size() == 2 && args[0] == "--import" && !args[1].empty())
        plan.importFile = std::filesystem::absolute(args[1]);
    if (anotherInstanceRuns)
        plan.then = LaunchPlan::Then::end;
    else if (plan.importFile)
        plan.then = LaunchPlan::Then::runAgentIfImported;
    return plan;
}

} // namespace vendaro
