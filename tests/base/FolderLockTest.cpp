#include "base/FolderLock.h"
#include "support/TempDir.h"

#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace vendaro {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;

// Takes a second lock on another thread while `first` is held, then releases `first`.
// waited: the second found the lock taken (its onWait ran) and had not got it 400 ms later;
// afterRelease: it holds one afterwards. Decided by the hook, not by a deadline, so that a
// thread the machine is slow to schedule reads as neither.
struct SecondLock {
    bool waited = false;
    bool afterRelease = false;
};

SecondLock takeSecond(FolderLock& first, const fs::path& locks, const fs::path& folder, FolderLock::Kind kind) {
    std::promise<bool> decided; // whether the second found the lock taken
    std::promise<FolderLock> taken;
    auto future = taken.get_future();
    std::thread second([&] {
        bool waited = false;
        FolderLock lock = FolderLock::acquire(locks, folder, kind, [&] {
            waited = true;
            decided.set_value(true);
        });
        if (!waited)
            decided.set_value(false);
        taken.set_value(std::move(lock));
    });
    SecondLock result;
    auto decision = decided.get_future();
    // Either way this comes at once; the deadline only keeps a hang from blocking the test.
    if (decision.wait_for(30s) == std::future_status::ready)
        result.waited = decision.get() && future.wait_for(400ms) != std::future_status::ready;
    else
        ADD_FAILURE() << "the second lock neither came nor waited";
    first.release();
    // Waits for the thread in any case; a lock that stays taken after the release hangs here
    // and the test's time limit reports it.
    second.join();
    result.afterRelease = future.get().held();
    return result;
}

TEST(FolderLockTest, SecondLockOfTheSameFolderAndKindWaitsForTheFirst) {
    TempDir dir;
    const fs::path locks = dir / "locks";
    const fs::path folder = dir / "Downloads/vendaro_backup";
    fs::create_directories(folder / "sub");
    fs::create_directory_symlink(folder, dir / "link");
    fs::create_directories(dir / "other");

    const struct {
        const char* what;
        fs::path folder;
        FolderLock::Kind kind;
        bool waits;
    } cases[] = {
        {"the same folder", folder, FolderLock::Kind::backup, true},
        {"with a trailing slash", folder / "", FolderLock::Kind::backup, true},
        {"spelled with ..", folder / "sub" / "..", FolderLock::Kind::backup, true},
        {"through a symbolic link", dir / "link", FolderLock::Kind::backup, true},
        // One folder used as backup and as report folder: the two runs must not block each other.
        {"the same folder, the other kind", folder, FolderLock::Kind::reports, false},
        {"another folder", dir / "other", FolderLock::Kind::backup, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FolderLock first = FolderLock::acquire(locks, folder, FolderLock::Kind::backup);
        ASSERT_TRUE(first.held());
        const SecondLock second = takeSecond(first, locks, c.folder, c.kind);
        EXPECT_EQ(second.waited, c.waits);
        EXPECT_TRUE(second.afterRelease);
    }
}

TEST(FolderLockTest, LivesOutsideTheFolderInPrivateFoldersItCreates) {
    TempDir dir;
    const fs::path locks = dir / "config/de.vendaro.Backup/locks";
    const fs::path folder = dir / "not-yet-there";

    FolderLock lock = FolderLock::acquire(locks, folder, FolderLock::Kind::reports);

    ASSERT_TRUE(lock.held());
    EXPECT_FALSE(fs::exists(folder)) << "the run creates its folder, not the lock";
    for (const fs::path& created : {dir / "config", dir / "config/de.vendaro.Backup", locks}) {
        struct stat info {};
        ASSERT_EQ(::stat(created.c_str(), &info), 0) << created;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << created;
    }
    const fs::path file = FolderLock::lockFile(locks, folder, FolderLock::Kind::reports);
    EXPECT_EQ(file.parent_path(), locks);
    EXPECT_TRUE(file.filename().string().starts_with("reports-")) << file;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A run goes ahead without the lock rather than not at all, and does not wait for anything.
TEST(FolderLockTest, LockThatCannotBeCreatedHoldsNothingAndReturnsAtOnce) {
    TempDir dir;
    const fs::path folder = dir / "backup";
    writeFile(dir / "a-file", "x");
    const fs::path occupied = dir / "occupied";
    fs::create_directories(FolderLock::lockFile(occupied, folder, FolderLock::Kind::backup)); // a folder in the way

    for (const fs::path& locks : {dir / "a-file/locks", occupied}) {
        SCOPED_TRACE(locks.string());
        EXPECT_FALSE(FolderLock::acquire(locks, folder, FolderLock::Kind::backup).held());
    }
}

// A program the agent starts (a file manager) must not keep the lock of a run that has ended.
TEST(FolderLockTest, ChildProcessDoesNotKeepTheLock) {
    TempDir dir;
    const fs::path folder = dir / "backup";
    FolderLock first = FolderLock::acquire(dir / "locks", folder, FolderLock::Kind::backup);
    ASSERT_TRUE(first.held());

    pid_t child = -1;
    const char* argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    first.release();

    std::promise<FolderLock> taken;
    auto future = taken.get_future();
    std::thread second([&] { taken.set_value(FolderLock::acquire(dir / "locks", folder, FolderLock::Kind::backup)); });
    // A free lock comes at once; the long deadline is for a slow machine, not for the lock.
    const bool tookIt = future.wait_for(30s) == std::future_status::ready;
    // Ends the child before waiting for the thread: an inherited lock goes with it.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    second.join();
    EXPECT_TRUE(tookIt) << "the child still holds the lock";
}

// The sync command prints its waiting line from this hook: once when another holds the lock,
// never when the lock is free.
TEST(FolderLockTest, OnWaitIsCalledOnceOnlyWhenAnotherHoldsTheLock) {
    TempDir dir;
    const fs::path locks = dir / "locks";
    int waits = 0;
    FolderLock first = FolderLock::acquire(locks, dir / "folder", FolderLock::Kind::backup, [&] { ++waits; });
    ASSERT_TRUE(first.held());
    EXPECT_EQ(waits, 0) << "a free lock is taken without a word";

    std::promise<void> waiting;
    std::thread second([&] {
        FolderLock lock = FolderLock::acquire(locks, dir / "folder", FolderLock::Kind::backup, [&] {
            ++waits;
            waiting.set_value();
        });
        EXPECT_TRUE(lock.held());
    });
    EXPECT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    first.release();
    second.join();
    EXPECT_EQ(waits, 1);
}

// The agent quits while its run waits for a lock that a command run holds: the wait ends at
// once, the holder keeps its lock, and a wait that was never needed is not affected.
TEST(FolderLockTest, CancelledWaitEndsWhileAnotherHoldsTheLock) {
    TempDir dir;
    const fs::path locks = dir / "locks";
    FolderLock first = FolderLock::acquire(locks, dir / "folder", FolderLock::Kind::backup);
    ASSERT_TRUE(first.held());

    Cancellation cancellation;
    std::promise<void> waiting;
    std::promise<std::optional<FolderLock>> ended;
    auto result = ended.get_future();
    std::thread second([&] {
        ended.set_value(FolderLock::acquire(locks, dir / "folder", FolderLock::Kind::backup, cancellation,
                                            [&] { waiting.set_value(); }));
    });
    ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
    cancellation.cancel();
    // Decided while the first still holds the lock: a wait that ignores the cancellation hangs
    // here until the deadline.
    const bool endedWhileHeld = result.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(endedWhileHeld) << "the wait went on after the cancellation";
    EXPECT_TRUE(first.held());
    first.release();
    second.join();
    EXPECT_FALSE(result.get()) << "a cancelled wait holds no lock";

    // The abandoned wait may still take the lock for a moment after the release, and drops it at
    // once: let that pass (a plain wait) before asking again.
    FolderLock::acquire(locks, dir / "folder", FolderLock::Kind::backup).release();

    // Cancelled before: a free lock is still taken (the caller decides what a late cancel means).
    auto free = FolderLock::acquire(locks, dir / "folder", FolderLock::Kind::backup, cancellation);
    ASSERT_TRUE(free);
    EXPECT_TRUE(free->held());
}

} // namespace
} // namespace vendaro
