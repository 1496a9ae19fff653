#include "agent/LaunchPlan.h"

#include <gtest/gtest.h>

namespace vendaro {
namespace {

// A second start must never become a second agent; a start from the file manager imports first,
// and a relative file name is taken from the starting folder.
TEST(LaunchPlanTest, ArgumentsAndTheRunningInstanceDecide) {
    using enum LaunchPlan::Then;
    const std::filesystem::path here = std::filesystem::current_path();
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool anotherRuns;
        std::optional<std::filesystem::path> importFile;
        LaunchPlan::Then then;
    } cases[] = {
        {"the login start", {}, false, std::nullopt, runAgent},
        {"a second start", {}, true, std::nullopt, end},
        {"import, no agent yet", {"--import", "/media/kasse.p12"}, false, "/media/kasse.p12", runAgentIfImported},
        {"import while the agent runs", {"--import", "/media/kasse.p12"}, true, "/media/kasse.p12", end},
        {"relative file", {"--import", "kasse.p12"}, true, here / "kasse.p12", end},
        {"no file", {"--import"}, false, std::nullopt, runAgent},
        {"empty file", {"--import", ""}, true, std::nullopt, end},
        {"another option", {"--server", "https://x"}, false, std::nullopt, runAgent},
    };
    for (const auto& c : cases) {
        const LaunchPlan plan = planLaunch(c.args, c.anotherRuns);
        EXPECT_EQ(plan.importFile, c.importFile) << c.what;
        EXPECT_EQ(plan.then, c.then) << c.what;
    }
}

} // namespace
} // namespace vendaro
