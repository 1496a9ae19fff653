#include "base/SerialQueue.h"
#include "reports/ReportService.h"
#include "reports/ReportSetRecord.h"
#include "support/ServiceFixture.h"
#include "support/TestData.h"

#include <gtest/gtest.h>
#include <set>

namespace vendaro {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs of two report services on one report folder: the agent's sync and a generate, say, or
// the agent's and a second one's.
class SharedReportFolderTest : public ServiceFixture {
protected:
    std::unique_ptr<ReportService> makeService() {
        return std::make_unique<ReportService>(settings, *client, mainLoop,
                                               std::make_unique<SerialQueue>("Halvora.reports"), log, clock,
                                               home / ".config/de.vendaro.Backup/locks");
    }
};

// Without the lock the second run prepares the same staging directory and deletes the first's
// download; reading the set records before waiting installs the set a second time beside itself.
TEST_F(SharedReportFolderTest, SecondRunWaitsAndFindsTheSetInstalled) {
    const std::string contents = patternBytes(20000, 's');
    server.putFile("reports/20261206-221500/umsatz.csv", contents);
    server.putFile("reports/manifest.json", R"({"set": "20261206-221500", "created": "2026-12-06T22:15:00Z",
        "files": [{"name": "umsatz.csv", "size": 20000, "sha256": ")" +
                                                sha256Of(contents) + "\"}]}");
    server.setRule("reports/20261206-221500/umsatz.csv", {.chunkSize = 2000, .chunkDelay = 100ms}); // about 1 s
    auto first = makeService();
    auto second = makeService();

    std::vector<ReportOutcome> outcomes;
    mainLoop.post([&] {
        for (ReportService* service : {first.get(), second.get()})
            service->run(ReportActivity::syncing, [&](ReportOutcome outcome) {
                outcomes.push_back(std::move(outcome));
                if (outcomes.size() == 2)
                    mainLoop.quit();
            });
    });
    mainLoop.postAfter(120s, [&] { mainLoop.quit(); });
    mainLoop.run();

    ASSERT_EQ(outcomes.size(), 2u);
    std::multiset<ReportOutcome::Kind> kinds;
    for (const auto& outcome : outcomes)
        kinds.insert(outcome.kind());
    EXPECT_EQ(kinds, (std::multiset{ReportOutcome::Kind::downloaded, ReportOutcome::Kind::upToDate}));
    EXPECT_EQ(requestCount("reports/20261206-221500/umsatz.csv"), 1u);
    const fs::path folder = settings.reportFolder();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"2026-12-06_2215"}) << "one set, nothing hidden";
    EXPECT_EQ(readFile(folder / "2026-12-06_2215/umsatz.csv"), contents);
    EXPECT_EQ(reportSets(settings).size(), 1u);
    EXPECT_FALSE(settings.stringForKey(Settings::Keys::lastReportError));
}

} // namespace
} // namespace vendaro
