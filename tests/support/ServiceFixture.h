#pragma once

#include "base/RunLoop.h"
#include "settings/JsonSettingsFile.h"
#include "settings/Settings.h"
#include "support/FixedClock.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>
#include <optional>

namespace vendaro::test {

// What the service tests share: a user's home with a settings file, a real HTTPS server
// that demands a client certificate, an identity store holding a valid identity, and the
// main queue run on the test thread.
class ServiceFixture : public ::testing::Test {
protected:
    ServiceFixture();

    // Runs the main queue until the callback given to start() has produced a value.
    template <class Outcome, class Start> Outcome runUntilDone(Start start) {
        std::optional<Outcome> result;
        mainLoop.post([&] {
            start([&](Outcome outcome) {
                result.emplace(std::move(outcome));
                mainLoop.quit();
            });
        });
        // A hung run fails the test instead of the whole suite.
        mainLoop.postAfter(std::chrono::seconds(120), [&] { mainLoop.quit(); });
        mainLoop.run();
        if (!result)
            ADD_FAILURE() << "the run did not end";
        return std::move(result).value();
    }

    // Runs f as a task of the main queue, where the services keep their state, and gives its result.
    template <class F> auto onMainQueue(F f) {
        std::optional<decltype(f())> result;
        mainLoop.post([&] {
            result.emplace(f());
            mainLoop.quit();
        });
        mainLoop.run();
        return std::move(result).value();
    }

    // Requests the server saw for a path ("backup/manifest.json").
    std::size_t requestCount(const std::string& path) const;
    // Hidden files and folders in a folder: what a run may have left behind.
    static std::vector<std::string> hiddenEntries(const std::filesystem::path& folder);

    TempDir home;
    JsonSettingsFile store{home / ".config/settings.json"};
    Settings settings{store, home / "Downloads"};
    TestServer server;
    TempDir identities;
    std::unique_ptr<HTTPClient> client;
    RunLoop mainLoop{"main"};
    RecordingLog log;
    FixedClock clock{std::chrono::sys_days{std::chrono::year{2026} / 12 / 7} + std::chrono::hours(6)};
};

} // namespace vendaro::test
