#include "app/RunFrame.h"
#include "backup/SyncService.h"
#include "base/RunLoop.h"
#include "base/SerialQueue.h"
#include "reports/ReportService.h"
#include "settings/JsonSettingsFile.h"
#include "settings/Settings.h"
#include "support/FixedClock.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vendaro::test {
namespace {

// A session that keeps the completion of its one request until the test hands it a reply, on
// the session's own thread, as a transfer that ends late would.
class HeldSession final : public HttpSession {
public:
    explicit HeldSession(RunLoop& mainLoop) : mainLoop_(mainLoop) {}

    void get(const Url&, HttpCompletion completion) override { hold(std::move(completion)); }
    void post(const Url&, HttpCompletion completion) override { hold(std::move(completion)); }
    void download(const Url&, const std::filesystem::path&, std::optional<std::int64_t>, HttpCompletion completion,
                  ProgressHandler, BodyDigest) override {
        hold(std::move(completion));
    }
    void resumableDownload(const Url&, const std::filesystem::path&, std::int64_t, std::optional<ResumePoint>,
                           HttpCompletion completion, ProgressHandler) override {
        hold(std::move(completion));
    }
    Queue& callbackQueue() override { return thread_; }

    // Runs the held completion on the session's thread and waits until it returned.
    void reply(HttpReply reply) {
        HttpCompletion completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::move(held_);
        }
        ASSERT_TRUE(completion) << "no request was made";
        std::promise<void> done;
        thread_.post([&] {
            completion(std::move(reply));
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    void hold(HttpCompletion completion) {
        {
            std::lock_guard lock(mutex_);
            held_ = std::move(completion);
        }
        mainLoop_.quit(); // the test goes on once the request is out
    }

    RunLoop& mainLoop_;
    std::mutex mutex_;
    HttpCompletion held_;
    SerialQueue thread_{"session"};
};

// The main queue, counting what is posted to it.
class CountingQueue final : public Queue {
public:
    explicit CountingQueue(Queue& inner) : inner_(inner) {}
    void post(Task task) override {
        ++posts;
        inner_.post(std::move(task));
    }
    void postAfter(std::chrono::milliseconds delay, Task task) override {
        ++posts;
        inner_.postAfter(delay, std::move(task));
    }
    bool isCurrent() const override { return inner_.isCurrent(); }

    std::atomic<int> posts{0};

private:
    Queue& inner_;
};

struct LateReply {
    const char* name;
    HttpReply reply;
};

const LateReply kLateReplies[] = {
    {"transfer failed", {.transferError = SystemError::url(urlError::timedOut)}},
    {"not JSON", {.status = 200, .body = "<html>"}},
    {"backup manifest",
     {.status = 200, .body = R"({"filename": "vendaro_2026-12-07.sql.gz", "size": 10, "created": "2026-12-07T03:00:00Z",
                  "sha256": "0000000000000000000000000000000000000000000000000000000000000000"})"}},
};

class RunFrameTest : public ::testing::Test {
protected:
    // Starts a run with start, destroys the service while its request is out, then lets the
    // request end: nothing of the service may run then (the sanitizer build sees a touch of the
    // freed service; every build sees the post to the main queue that the service's end of a
    // run makes).
    template <class Service, class Start> void replyAfterDestruction(Start start) {
        for (const LateReply& late : kLateReplies) {
            SCOPED_TRACE(late.name);
            auto* session = new HeldSession(mainLoop);
            HTTPClient client(Url("https://127.0.0.1:1"), std::unique_ptr<HttpSession>(session),
                              std::make_unique<HeldSession>(mainLoop),
                              [] { return Result<ClientIdentity>(ClientIdentity{}); });
            auto service = std::make_unique<Service>(settings, client, mainQueue, std::make_unique<SerialQueue>("work"),
                                                     log, clock, locks.path());
            bool completed = false;
            mainLoop.post([&] { start(*service, [&](auto) { completed = true; }); });
            mainLoop.run(); // until the request is out
            mainLoop.post([&] {
                service.reset();
                mainLoop.quit();
            });
            mainLoop.run();

            const int postsBefore = mainQueue.posts;
            session->reply(late.reply);
            EXPECT_EQ(mainQueue.posts, postsBefore);
            EXPECT_FALSE(completed);
        }
    }

    TempDir home;
    TempDir locks;
    JsonSettingsFile store{home / ".config/settings.json"};
    Settings settings{store, home / "Downloads"};
    RunLoop mainLoop{"main"};
    CountingQueue mainQueue{mainLoop};
    RecordingLog log;
    FixedClock clock{std::chrono::sys_days{std::chrono::year{2026} / 12 / 7} + std::chrono::hours(6)};
};

TEST_F(RunFrameTest, BackupReplyAfterTheServiceIsGoneReachesNothing) {
    replyAfterDestruction<SyncService>(
        [](SyncService& service, std::function<void(SyncOutcome)> completion) { service.sync(completion); });
}

TEST_F(RunFrameTest, ReportReplyAfterTheServiceIsGoneReachesNothing) {
    replyAfterDestruction<ReportService>([](ReportService& service, std::function<void(ReportOutcome)> completion) {
        service.run(ReportActivity::syncing, completion);
    });
}

} // namespace
} // namespace vendaro::test
