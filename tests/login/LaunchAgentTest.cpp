/*
 * Tests the start-at-login entry: enabling writes a desktop entry into the autostart folder,
 * disabling removes it, and refreshIfNeeded rewrites an entry that no longer starts the current
 * executable while leaving a matching one byte for byte and time for time. The fixture gives each
 * test a temporary home and hands the executable to every LaunchAgent through a callback, so a
 * case changes executable and then builds a new agent. The helpers spawn programs with a fixed
 * environment, compare modification times to prove whether a file was rewritten, and drop root's
 * permission override so that failure cases also fail under root. The last test hands the entry to
 * GLib through python and to desktop-file-validate.
 */
#include "login/LaunchAgent.h"

#include "base/FileOps.h"
#include "login/DesktopEntry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vendaro {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// exitCode stays -1 when the pipe or the spawn fails, and also when the child ends by a signal.
struct ProcessResult {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

// Runs a program with exactly the given environment and waits for it.
ProcessResult run(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
    // The read end is close-on-exec so the child does not inherit it; dup2 gives the child's
    // stdout and stderr copies of the write end without that flag.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : command)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] must be a full path, because posix_spawn, unlike posix_spawnp, does not search PATH.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ProcessResult result;
    char buffer[4096];
    // The parent's write end was closed just before, so read returns 0 once the child has closed
    // its copies; with that end left open, the loop would never end.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    // On a failed spawn no child holds the write end, so the loop above ends at once and exitCode
    // stays -1.
    if (spawned != 0)
        return result;
    int status = 0;
    // waitpid is retried on EINTR; only a normal exit gives a code, any other end gives -1.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The first python3 that has GLib's bindings (a python3 of its own earlier in PATH may not).
std::string pythonWithGLib() {
    // /usr/bin/python3 is tried first, then python3 in each PATH directory in order, skipping
    // empty entries. Example: PATH "/a::/b" first adds /a/python3, then finds end equal to start
    // at 3 and adds nothing, then adds /b/python3 and stops once start passes the size.
    std::vector<std::string> candidates = {"/usr/bin/python3"};
    if (const char* path = std::getenv("PATH")) {
        std::string dirs = path;
        for (std::size_t start = 0; start <= dirs.size();) {
            const auto end = std::min(dirs.find(':', start), dirs.size());
            if (end > start)
                candidates.push_back(dirs.substr(start, end - start) + "/python3");
            start = end + 1;
        }
    }
    for (const auto& candidate : candidates) {
        // A candidate must be executable and must import gi and require Gio 2.0 under a minimal
        // PATH; the first one that exits 0 is used, and an empty string means none did.
        if (::access(candidate.c_str(), X_OK) == 0 &&
            run({candidate, "-c", "import gi; gi.require_version('Gio', '2.0')"}, {"PATH=/usr/bin:/bin"}).exitCode == 0)
            return candidate;
    }
    return {};
}

// Gives the modification time with nanoseconds; the tests compare it exactly through sameTime
// after ageEntry, so a rewrite shows even within one second.
struct timespec modificationTime(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mtim;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Root reads and writes through any mode bits; dropping the override from the effective set
// lets a test running as root see permission failures like any user. Restored on destruction.
class WithoutPermissionOverride {
public:
    // Version 3 of the interface uses two 32-bit data words, hence the arrays of two; if capget
    // fails, nothing is dropped and the destructor restores nothing.
    WithoutPermissionOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Both capabilities are numbered below 32, so they sit in word 0; only the effective set
        // is reduced, and the permitted set keeps them so the destructor can raise them again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    // Restores the saved sets only after a successful drop; copying is deleted so that only one
    // object restores them.
    ~WithoutPermissionOverride() {
        if (dropped_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// Each test gets its own temporary home with entries under .config/autostart; executable starts as
// an absolute path with a space and is assigned by tests before they call agent().
class LaunchAgentTest : public ::testing::Test {
protected:
    fs::path autostart() const { return home.path() / ".config" / "autostart"; }
    fs::path entryPath() const { return autostart() / "de.vendaro.Backup.desktop"; }
    LaunchAgent agent() {
        // The callback reads the fixture's executable at the moment it is called, not a copy taken
        // when the agent is built.
        return LaunchAgent(entryPath(), [this] { return executable; });
    }
    // What enabling writes for the current executable, written elsewhere.
    std::string freshEntry() {
        TempDir other;
        LaunchAgent writer(other / "entry.desktop", [this] { return executable; });
        EXPECT_TRUE(writer.setEnabled(true).ok());
        return readFile(other / "entry.desktop");
    }
    // Gives the entry's first Exec argument, or nullopt when the file does not parse, has no Exec,
    // or Exec splits into nothing.
    std::optional<std::string> execProgram() const {
        const auto entry = DesktopEntry::parse(readFile(entryPath()));
        if (!entry || !entry->string("Exec"))
            return std::nullopt;
        const auto arguments = DesktopEntry::execArguments(*entry->string("Exec"));
        if (!arguments || arguments->empty())
            return std::nullopt;
        return arguments->front();
    }
    void ageEntry() {
        // Sets an old fixed time so that a rewrite always changes it; the call's result must be
        // false, which means no error.
        ASSERT_FALSE(setModificationTime(entryPath(), std::chrono::sys_days{std::chrono::year{2001} / 1 / 1}));
    }

    TempDir home;
    std::optional<fs::path> executable = fs::path("/opt/Vendaro Backup/bin/vendaro-backup");
};

TEST_F(LaunchAgentTest, EnablingWritesTheEntryAndDisablingRemovesIt) {
    auto launchAgent = agent();
    EXPECT_FALSE(launchAgent.isEnabled());
    ASSERT_TRUE(launchAgent.setEnabled(true).ok());
    EXPECT_TRUE(launchAgent.isEnabled());
    // The exact text pins the key order and the quoting of a path with a space.
    EXPECT_EQ(readFile(entryPath()), "[Desktop Entry]\n"
                                     "Type=Application\n"
                                     "Name=Vendaro Backup\n"
                                     "Comment=Lädt das tägliche Datenbank-Backup und die Verkaufsberichte vom "
                                     "Vendaro Server herunter\n"
                                     "Exec=\"/opt/Vendaro Backup/bin/vendaro-backup\"\n"
                                     "Icon=de.vendaro.Backup\n"
                                     "Terminal=false\n"
                                     "X-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(launchAgent.setEnabled(false).ok());
    EXPECT_FALSE(launchAgent.isEnabled());
    // Disabling twice must succeed, and the folder must be empty afterwards, with no temporary
    // file left.
    EXPECT_TRUE(launchAgent.setEnabled(false).ok()) << "disabling when there is no entry succeeds";
    EXPECT_TRUE(fs::is_empty(autostart()));
}

TEST_F(LaunchAgentTest, WithoutALaunchablePathEnablingWritesNothingAndSucceeds) {
    // Paths that cannot serve for start at login: one under a /tmp/.mount_ folder, one under an
    // AppTranslocation folder, a relative name and none at all. Enabling then reports success but
    // creates not even the autostart folder.
    const std::vector<std::optional<fs::path>> paths = {
        fs::path("/tmp/.mount_VendarXy12Ab/usr/bin/vendaro-backup"),
        fs::path("/private/var/folders/x/AppTranslocation/3F2A/d/Vendaro Backup/vendaro-backup"),
        fs::path("vendaro-backup"),
        std::nullopt,
    };
    for (const auto& path : paths) {
        executable = path;
        auto launchAgent = agent();
        EXPECT_EQ(launchAgent.launchableExecutablePath(), std::nullopt) << path.value_or("none");
        EXPECT_TRUE(launchAgent.setEnabled(true).ok()) << path.value_or("none");
        EXPECT_FALSE(fs::exists(autostart())) << path.value_or("none");
    }
}

TEST_F(LaunchAgentTest, APathLaunchersCannotStartIsRefusedAndWritesNothing) {
    // GLib and KIO look for the program before they turn "%%" back into "%"; the rest cannot
    // stand in a desktop entry at all.
    for (const std::string path : {"/opt/100%/vendaro-backup", "/opt/B\xfcro/vendaro-backup", "/opt/a\x01/b"}) {
        // A path with a percent sign, with a byte that is not valid UTF-8 or with a control
        // character must fail with a SystemError holding EINVAL and must leave no entry.
        executable = fs::path(path);
        const auto status = agent().setEnabled(true);
        ASSERT_FALSE(status.ok()) << path;
        ASSERT_TRUE(std::holds_alternative<SystemError>(status.error())) << path;
        EXPECT_EQ(std::get<SystemError>(status.error()).code, EINVAL) << path;
        EXPECT_FALSE(fs::exists(entryPath())) << path;
    }
}

TEST_F(LaunchAgentTest, AFailedWriteIsReportedAndLeavesNothingBehind) {
    // arrange builds a folder and entry state in which writing the entry must fail.
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& entry)> arrange;
    };
    const std::vector<Case> cases = {
        {"the autostart folder is a file", [](const fs::path& folder, const fs::path&) { writeFile(folder, "x"); }},
        {"a folder stands at the entry's place",
         [](const fs::path&, const fs::path& entry) { writeFile(entry / "keep", "x"); }},
        {"the autostart folder is read-only, an earlier entry in it",
         [](const fs::path& folder, const fs::path& entry) {
             writeFile(entry, "earlier");
             // Read and execute only: a new file cannot be created in the folder, while the
             // earlier entry stays readable for the check below.
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         }},
    };
    const auto listing = [](const fs::path& folder) {
        std::vector<fs::path> items;
        if (fs::is_directory(folder))
            for (const auto& item : fs::directory_iterator(folder))
                items.push_back(item.path());
        return items;
    };
    for (const auto& [name, arrange] : cases) {
        TempDir caseHome;
        const fs::path folder = caseHome / "autostart";
        const fs::path entry = folder / "de.vendaro.Backup.desktop";
        arrange(folder, entry);
        // The listing before and after must be equal, which proves no temporary file was left.
        const auto before = listing(folder);
        Status status = success();
        {
            // The override is dropped only around the write, so setup and cleanup keep root's
            // usual rights.
            WithoutPermissionOverride asAUser;
            status = LaunchAgent(entry, [this] { return executable; }).setEnabled(true);
        }
        const auto after = listing(folder);
        // Write permission is restored before the assertions, so an ASSERT that returns early does
        // not leave a read-only folder behind.
        if (fs::is_directory(folder))
            fs::permissions(folder, fs::perms::owner_all);
        ASSERT_FALSE(status.ok()) << name;
        EXPECT_TRUE(std::holds_alternative<SystemError>(status.error())) << name;
        EXPECT_EQ(after, before) << name << ": no temporary file is left";
        // Where the entry is still a file, its earlier text must be unchanged.
        if (fs::is_regular_file(entry)) {
            EXPECT_EQ(readFile(entry), "earlier") << name;
        }
    }
}

TEST_F(LaunchAgentTest, DisablingAFolderAtTheEntrysPlaceFailsAndKeepsIt) {
    // A folder standing at the entry's place is not removed by disabling; the call fails instead.
    fs::create_directories(entryPath());
    const auto status = agent().setEnabled(false);
    EXPECT_FALSE(status.ok());
    EXPECT_TRUE(fs::is_directory(entryPath()));
}

TEST_F(LaunchAgentTest, RefreshLeavesAMatchingEntryUntouched) {
    const std::string exec = "Exec=\"/opt/Vendaro Backup/bin/vendaro-backup\"";
    // Each text must count as matching: extra keys, comments and groups, the entry switched off by
    // GNOME's key or by Hidden, another Name, or an argument after the program. The empty text
    // stands for an entry written by setEnabled.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"as written", ""},
        {"extra keys, comments and groups", "[Desktop Entry]\n# mine\nType=Application\nName=Vendaro Backup\n" + exec +
                                                "\nX-GNOME-Autostart-enabled=true\nX-KDE-autostart-phase=2\n"
                                                "Name[fr]=Sauvegarde\n\n[Desktop Action Sync]\nExec=/bin/true\n"},
        {"switched off in GNOME",
         "[Desktop Entry]\nType=Application\nName=Vendaro Backup\n" + exec + "\nX-GNOME-Autostart-enabled=false\n"},
        {"switched off in Xfce", "[Desktop Entry]\nType=Application\nName=Vendaro Backup\n" + exec +
                                     "\nHidden=true\nX-GNOME-Autostart-enabled=true\n"},
        {"renamed, with an argument", "[Desktop Entry]\nType=Application\nName=Meine Sicherung\n" + exec +
                                          " --verbose\nX-GNOME-Autostart-enabled=true\nTerminal=false\n"},
    };
    for (const auto& [name, text] : cases) {
        auto launchAgent = agent();
        if (text.empty())
            ASSERT_TRUE(launchAgent.setEnabled(true).ok());
        else
            writeFile(entryPath(), text);
        const std::string before = readFile(entryPath());
        // Ageing the file first makes any rewrite visible in its time; both the time and the text
        // must stay as they were.
        ageEntry();
        const auto time = modificationTime(entryPath());
        launchAgent.refreshIfNeeded();
        EXPECT_TRUE(sameTime(modificationTime(entryPath()), time)) << name;
        EXPECT_EQ(readFile(entryPath()), before) << name;
    }
}

TEST_F(LaunchAgentTest, RefreshRewritesAnEntryThatDoesNotStartThisExecutable) {
    const std::string exec = "Exec=\"/opt/Vendaro Backup/bin/vendaro-backup\"\n";
    const std::string head = "[Desktop Entry]\nType=Application\nName=Vendaro Backup\n";
    // Each text must be replaced by exactly what enabling writes: another program, text that is
    // empty or no entry at all, an Exec that splits wrongly or appears twice, and a missing or
    // wrong Type, Name, Terminal or on/off key. The binary case passes its length so the zero
    // bytes stay in.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"moved executable", head + "Exec=/usr/bin/vendaro-backup\nX-GNOME-Autostart-enabled=true\n"},
        {"empty", ""},
        {"not a desktop entry", "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict/></plist>\n"},
        {"binary", std::string("\x7f"
                               "ELF\x02\x01\x01\0\0\xff\xfe",
                               12)},
        {"unquoted space", head + "Exec=/opt/Vendaro Backup/bin/vendaro-backup\nX-GNOME-Autostart-enabled=true\n"},
        {"unterminated quote",
         head + "Exec=\"/opt/Vendaro Backup/bin/vendaro-backup\nX-GNOME-Autostart-enabled=true\n"},
        {"Exec twice", head + exec + "Exec=/usr/bin/other\nX-GNOME-Autostart-enabled=true\n"},
        {"no Exec", head + "X-GNOME-Autostart-enabled=true\n"},
        {"no on/off key", head + exec},
        {"no Type", "[Desktop Entry]\nName=Vendaro Backup\n" + exec + "X-GNOME-Autostart-enabled=true\n"},
        {"a link, not an application",
         "[Desktop Entry]\nType=Link\nName=Vendaro Backup\n" + exec + "X-GNOME-Autostart-enabled=true\n"},
        {"in a terminal", head + exec + "Terminal=true\nX-GNOME-Autostart-enabled=true\n"},
        {"no Name", "[Desktop Entry]\nType=Application\n" + exec + "X-GNOME-Autostart-enabled=true\n"},
    };
    const std::string expected = freshEntry();
    for (const auto& [name, text] : cases) {
        writeFile(entryPath(), text);
        ageEntry();
        const auto time = modificationTime(entryPath());
        agent().refreshIfNeeded();
        EXPECT_EQ(readFile(entryPath()), expected) << name;
        // The changed time proves the file was written again rather than already matching.
        EXPECT_FALSE(sameTime(modificationTime(entryPath()), time)) << name;
    }
}

TEST_F(LaunchAgentTest, RefreshRewritesAnUnreadableEntry) {
    ASSERT_TRUE(agent().setEnabled(true).ok());
    const std::string expected = readFile(entryPath());
    writeFile(entryPath(), "[Desktop Entry]\nExec=/usr/bin/elsewhere\n");
    // With no permission bits the entry cannot be read once the override is dropped, which the
    // next check confirms; refresh must still replace it.
    fs::permissions(entryPath(), fs::perms::none);
    {
        WithoutPermissionOverride asAUser;
        ASSERT_FALSE(readWholeFile(entryPath())) << "the entry must be unreadable for this test";
        agent().refreshIfNeeded();
    }
    EXPECT_EQ(readFile(entryPath()), expected);
}

TEST_F(LaunchAgentTest, AnEntrySwitchedOffInTheSessionSettingsIsOffAndKeepsItsSwitchWhenRepaired) {
    // Two ways to switch the entry off: GNOME's key set to false, or Hidden=true next to GNOME's
    // key set to true.
    const std::vector<std::pair<const char*, const char*>> switches = {
        {"X-GNOME-Autostart-enabled=false\n", "X-GNOME-Autostart-enabled=false"},
        {"X-GNOME-Autostart-enabled=true\nHidden=true\n", "Hidden=true"},
    };
    for (const auto& [keys, kept] : switches) {
        writeFile(entryPath(), std::string("[Desktop Entry]\nType=Application\nName=Vendaro Backup\n"
                                           "Exec=/usr/bin/vendaro-backup\n") +
                                   keys);
        EXPECT_FALSE(agent().isEnabled()) << keys;

        // The Exec names another program, so refresh rewrites it; the rewritten entry must keep
        // its off switch and still read as off.
        agent().refreshIfNeeded(); // the program moved
        const std::string text = readFile(entryPath());
        EXPECT_EQ(execProgram(), executable->string()) << text;
        EXPECT_NE(text.find(std::string("\n") + kept + "\n"), std::string::npos) << text;
        EXPECT_FALSE(agent().isEnabled()) << text;

        // Enabling on request must drop the off switch.
        ASSERT_TRUE(agent().setEnabled(true).ok()); // the menu item, which shows it off
        EXPECT_TRUE(agent().isEnabled()) << readFile(entryPath());
        EXPECT_EQ(readFile(entryPath()).find(kept), std::string::npos) << readFile(entryPath());
    }
    writeFile(entryPath(), "not an entry");
    // Text that is not an entry reads as enabled.
    EXPECT_TRUE(agent().isEnabled()) << "an unreadable entry counts as on until the next launch repairs it";
}

TEST_F(LaunchAgentTest, RefreshNeverCreatesAnEntryNorTouchesOneWithoutALaunchablePath) {
    // With no entry, refresh creates nothing; with an executable under a /tmp/.mount_ folder it
    // leaves even a stale entry as it is.
    agent().refreshIfNeeded();
    EXPECT_FALSE(fs::exists(autostart())) << "start at login stays off";

    const std::string stale = "[Desktop Entry]\nExec=/usr/bin/elsewhere\n";
    writeFile(entryPath(), stale);
    executable = fs::path("/tmp/.mount_Vendar0001/usr/bin/vendaro-backup");
    agent().refreshIfNeeded();
    EXPECT_EQ(readFile(entryPath()), stale);
}

TEST_F(LaunchAgentTest, DefaultsFollowTheEnvironmentAndTheRunningExecutable) {
    // HOME and XDG_CONFIG_HOME are saved and restored at the end, and only EXPECT checks stand
    // between, so the restore always runs.
    const char* savedHome = std::getenv("HOME");
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> restoreHome = savedHome ? std::optional<std::string>(savedHome) : std::nullopt;
    const std::optional<std::string> restoreConfig =
        savedConfig ? std::optional<std::string>(savedConfig) : std::nullopt;

    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    EXPECT_EQ(LaunchAgent::defaultEntryPath(), home / "config" / "autostart" / "de.vendaro.Backup.desktop");
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    // A relative XDG_CONFIG_HOME falls back to HOME/.config, the same path the fixture uses.
    EXPECT_EQ(LaunchAgent::defaultEntryPath(), entryPath()) << "a relative XDG_CONFIG_HOME is ignored";
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(LaunchAgent::defaultEntryPath(), entryPath());
    // A default-built agent takes the running test binary, as read through /proc/self/exe.
    EXPECT_EQ(LaunchAgent().launchableExecutablePath(), fs::read_symlink("/proc/self/exe"));

    if (restoreHome)
        ::setenv("HOME", restoreHome->c_str(), 1);
    else
        ::unsetenv("HOME");
    if (restoreConfig)
        ::setenv("XDG_CONFIG_HOME", restoreConfig->c_str(), 1);
}

TEST_F(LaunchAgentTest, TheRunningExecutableIsFoundAfterAnUpgradeReplacedIt) {
    const fs::path program = home / "bin" / "vendaro-backup";
    writeFile(program, "new version");
    // The kernel appends " (deleted)" to the exe link when the file was replaced; the suffix is
    // dropped when a file exists at that path again, while a removed file or a relative target
    // gives nullopt.
    const std::vector<std::tuple<const char*, std::string, std::optional<fs::path>>> cases = {
        {"in place", program.string(), program},
        {"replaced by an upgrade", program.string() + " (deleted)", program},
        {"removed", (home / "gone" / "vendaro-backup").string() + " (deleted)", std::nullopt},
        {"relative", "bin/vendaro-backup", std::nullopt},
    };
    for (const auto& [name, target, expected] : cases) {
        const fs::path link = home / "exe";
        fs::remove(link);
        fs::create_symlink(target, link);
        EXPECT_EQ(LaunchAgent::runningExecutable(link), expected) << name;
    }
    // A missing link gives nullopt as well.
    EXPECT_EQ(LaunchAgent::runningExecutable(home / "no-link"), std::nullopt);
}

// The entry as a real launcher sees it: GLib's parser loads it and starts the program, which
// must receive exactly its own path, and desktop-file-validate has nothing to say.
TEST_F(LaunchAgentTest, HostilePathsSurviveGLibAndTheValidator) {
    const std::string python = pythonWithGLib();
    ASSERT_FALSE(python.empty()) << "python3 with GLib's bindings (python3-gi) is needed";
    // Each name becomes a file under home/programs, and a slash adds a folder level. The names mix
    // spaces, quotes, backslashes that look like escapes, shell syntax, control characters,
    // multibyte text and a leading dash.
    const std::vector<std::string> names = {
        "bin/vendaro-backup",
        "Vendaro Backup/vendaro backup",
        "a \"quoted\" name",
        "it's",
        R"(back\slash)",
        R"(back\\$HOME)",
        R"(\s\n\t)",
        "$HOME and ${PATH}",
        "`id` and $(id)",
        "Büro – Daten/ß €",
        "#;&|<>()*?~=[]{}!",
        "tab\there",
        "line\nbreak",
        "carriage\rreturn",
        " leading and trailing ",
        "-starts-with-dash",
    };
    const fs::path runtime = home / "runtime";
    fs::create_directories(runtime);
    for (const auto& name : names) {
        const fs::path program = home / "programs" / name;
        const fs::path output = home / "argv.txt";
        fs::remove(output);
        // The script writes its argument count and its own path ($0) to a .part file and then
        // renames it, so the output appears whole; a correct launch gives "0", a newline and the
        // program's path.
        writeFile(program, "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$0\" > \"$ARGV_OUT.part\" && "
                           "mv \"$ARGV_OUT.part\" \"$ARGV_OUT\"\n");
        fs::permissions(program, fs::perms::owner_all);
        executable = program;
        auto launchAgent = agent();
        ASSERT_TRUE(launchAgent.setEnabled(true).ok()) << name;

        // A fixed environment with home-relative XDG folders, a runtime folder, a bus address
        // pointing at a socket that does not exist, and ARGV_OUT, which tells the script where to
        // write.
        const std::vector<std::string> environment = {
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "HOME=" + home.path().string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            // No bus: GLib would otherwise ask the user's systemd to place the program.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "no-bus").string(),
            "ARGV_OUT=" + output.string(),
        };
        // desktop-file-validate must exit 0 and print nothing, not even warnings.
        const auto validated = run({"/usr/bin/desktop-file-validate", entryPath().string()}, environment);
        EXPECT_EQ(validated.exitCode, 0) << name << "\n" << validated.output;
        EXPECT_EQ(validated.output, "") << name;

        // The launch script gets the entry and output paths; its exit code and the file the
        // program wrote are checked next.
        const auto launched =
            run({python, VENDARO_GLIB_LAUNCH_SCRIPT, entryPath().string(), output.string()}, environment);
        ASSERT_EQ(launched.exitCode, 0) << name << "\n" << launched.output << readFile(entryPath());
        EXPECT_EQ(readFile(output), "0\n" + program.string()) << readFile(entryPath());

        // Once a real launcher has accepted the entry, refresh must also read it as matching and
        // leave its time unchanged.
        ageEntry();
        const auto time = modificationTime(entryPath());
        launchAgent.refreshIfNeeded();
        EXPECT_TRUE(sameTime(modificationTime(entryPath()), time)) << name << ": our own reader agrees";
    }
}

} // namespace
} // namespace vendaro
