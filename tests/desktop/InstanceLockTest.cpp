#include "desktop/InstanceLock.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vendaro::test {
namespace {

// What a second copy of the program sees: tryAcquire in another process.
// Exit code 0 acquired, 1 held by another, 2 error.
int acquireInChild(const std::filesystem::path& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        InstanceLock lock(path);
        const auto result = lock.tryAcquire();
        ::_exit(!result.ok() ? 2 : result.value() == InstanceLock::State::acquired ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Restores one environment variable when it goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

bool acquired(InstanceLock& lock) {
    const auto result = lock.tryAcquire();
    return result.ok() && result.value() == InstanceLock::State::acquired;
}

TEST(InstanceLockTest, SecondProcessIsRefusedWhileTheFirstRuns) {
    TempDir dir;
    const auto path = dir / "de.vendaro.Backup.lock";
    {
        InstanceLock first(path);
        ASSERT_TRUE(acquired(first));
        EXPECT_EQ(acquireInChild(path), 1);
        // Asking again in the holding process does not lock it out of itself.
        EXPECT_TRUE(acquired(first));
    }
    // The first one has ended: the next start runs.
    EXPECT_EQ(acquireInChild(path), 0);
}

TEST(InstanceLockTest, ProgramsStartedByTheAgentDoNotKeepTheLock) {
    TempDir dir;
    const auto path = dir / "de.vendaro.Backup.lock";
    pid_t helper = 0;
    {
        InstanceLock lock(path);
        ASSERT_TRUE(acquired(lock));
        // Like xdg-open or a file manager started from the menu, outliving the agent.
        char sleepCommand[] = "sleep";
        char duration[] = "60";
        char* argv[] = {sleepCommand, duration, nullptr};
        ASSERT_EQ(::posix_spawnp(&helper, "sleep", nullptr, nullptr, argv, environ), 0);
    }
    const int next = acquireInChild(path);
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    EXPECT_EQ(next, 0);
}

TEST(InstanceLockTest, LockFileLivesInTheRuntimeFolderElseInTheConfigFolder) {
    TempDir dir;
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").c_str());
        EXPECT_EQ(InstanceLock::defaultPath(), dir / "run" / "de.vendaro.Backup.lock");
    }
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
    const auto expected = dir / "config" / "de.vendaro.Backup" / "de.vendaro.Backup.lock";
    EXPECT_EQ(InstanceLock::defaultPath(), expected);
    // Before the first start the config folder does not exist yet.
    InstanceLock lock;
    EXPECT_TRUE(acquired(lock));
    EXPECT_TRUE(std::filesystem::exists(expected));
}

TEST(InstanceLockTest, UnusableLocationIsAnErrorNotAnotherInstance) {
    TempDir dir;
    writeFile(dir / "file", "not a folder");
    InstanceLock lock(dir / "file" / "de.vendaro.Backup.lock");
    const auto result = lock.tryAcquire();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(std::get<SystemError>(result.error()).code, ENOTDIR);
}

} // namespace
} // namespace vendaro::test
