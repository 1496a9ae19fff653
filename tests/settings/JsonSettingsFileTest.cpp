/*
 * Exercises JsonSettingsFile, a key-value store kept as one JSON object in a file, through a
 * fixture that gives each test a fresh temporary folder and a settings path whose folder does not
 * exist yet. Tests write through setObject or setObjects and read back in three ways: through
 * object on the same store, through a second store on the same path, or by parsing the file
 * directly. Stores consult the file on each call, so the order of calls across two stores on one
 * path matters. Several tests damage the main file, its previous copy or the folder between steps.
 * They then inspect the set-aside broken- copies, the previous copy and the lines captured by a
 * RecordingLog.
 */
#include "settings/JsonSettingsFile.h"
#include "support/DescriptorsUsedUp.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vendaro {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using test::readFile;
using test::TempDir;
using test::writeFile;

class JsonSettingsFileTest : public ::testing::Test {
protected:
    // Declared before path so it is constructed first; path's initializer is built from it.
    TempDir dir;
    // The config folder does not exist yet: the first write creates it.
    std::filesystem::path path = dir / "de.vendaro.Backup" / "settings.json";

    // Parses with exceptions turned off, so text that is not valid JSON yields a discarded value
    // that compares unequal to any expected object instead of aborting the test.
    json fileContents() const { return json::parse(readFile(path), nullptr, false); }

    // Sorted because directory_iterator gives no defined order, so tests can compare against a
    // fixed vector; the iterator throws if the folder is missing.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The suffix after the prefix is chosen by the store, so tests check only the count and the
    // prefix of these names.
    std::vector<std::string> brokenCopies() const {
        std::vector<std::string> names = folderEntries();
        std::erase_if(names, [](const std::string& name) { return !name.starts_with("settings.json.broken-"); });
        return names;
    }
};

// The nonzero milliseconds make a round trip that drops sub-second precision fail; the shape test
// expects three fraction digits and a Z suffix.
const Date kEvening = sys_days(2026y / December / 6) + 21h + 15min + 123ms;

// One value of every type, with the edges of each.
const std::vector<std::pair<std::string, SettingValue>> kEveryType = {
    {"true", true},
    {"false", false},
    {"zero", std::int64_t{0}},
    {"negative", std::int64_t{-42}},
    {"largest", std::numeric_limits<std::int64_t>::max()},
    {"smallest", std::numeric_limits<std::int64_t>::min()},
    {"empty string", std::string()},
    {"string", std::string("Der Ordner \"/home/anna/Sicherungen\" \\ m\u00fcsste\nzwei Zeilen haben")},
    {"date", kEvening},
    {"date before 1970", Date{} - 1500ms},
    {"empty data", Bytes{}},
    {"data", Bytes{0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff, '[', '{'}},
    {"empty list", StringList{}},
    {"list", StringList{"/home/anna/Downloads/vendaro_backup/a.sql.gz", "", "T\u00e4nze"}},
};

// The first store is destroyed before the second opens, so the second's values can only come from
// the file.
TEST_F(JsonSettingsFileTest, EveryTypeSurvivesTheFileAndASecondStart) {
    {
        JsonSettingsFile first(path);
        for (const auto& [key, value] : kEveryType)
            first.setObject(key, value);
        // Reads through the writing store first, separating a fault in the in-memory view from one
        // in the file round trip.
        for (const auto& [key, value] : kEveryType)
            EXPECT_EQ(first.object(key), value) << key;
    }
    JsonSettingsFile second(path); // the next start of the program
    for (const auto& [key, value] : kEveryType)
        EXPECT_EQ(second.object(key), value) << key;
    // A key that was never written reads as nullopt, not as a default value.
    EXPECT_EQ(second.object("never written"), std::nullopt);
}

// Pins the stored encoding per type. Bool, integer, string and list are plain JSON values. Dates
// and byte data become single-member objects keyed date and data, which keeps them apart from
// plain strings.
TEST_F(JsonSettingsFileTest, TheFileHasTheDocumentedShapes) {
    JsonSettingsFile file(path);
    file.setObject("initialSetupDone", true);
    file.setObject("lastReportFileCount", std::int64_t{12});
    file.setObject("lastBackupFilename", std::string("vendaro_2026-12-06.sql.gz"));
    file.setObject("lastCheck", kEvening);
    file.setObject("reportSets", Bytes{0x00, 0x01, 0x02, 0xff});
    file.setObject("downloadedFiles", StringList{"/a", "/b"});
    // Compared as parsed JSON, so member order and whitespace in the file do not matter.
    EXPECT_EQ(fileContents(), json::parse(R"({
        "initialSetupDone": true,
        "lastReportFileCount": 12,
        "lastBackupFilename": "vendaro_2026-12-06.sql.gz",
        "lastCheck": {"date": "2026-12-06T21:15:00.123Z"},
        "reportSets": {"data": "AAEC/w=="},
        "downloadedFiles": ["/a", "/b"]
    })"));
}

TEST_F(JsonSettingsFileTest, WritingNoneRemovesTheKey) {
    JsonSettingsFile file(path);
    file.setObject("lastCheck", kEvening);
    file.setObject("lastError", std::string("Keine Internetverbindung."));
    // Setting nullopt erases the member instead of storing JSON null, as the file check below
    // shows.
    file.setObject("lastCheck", std::nullopt);
    EXPECT_EQ(file.object("lastCheck"), std::nullopt);
    EXPECT_EQ(fileContents(), json::parse(R"({"lastError": "Keine Internetverbindung."})"));
    file.setObject("not there", std::nullopt); // removing an absent key is no failure
    EXPECT_EQ(fileContents(), json::parse(R"({"lastError": "Keine Internetverbindung."})"));
}

TEST_F(JsonSettingsFileTest, TwoStoresOnOneFileSeeEachOthersWrites) {
    // The agent and the sync command share the file, each with its own object.
    JsonSettingsFile agent(path);
    JsonSettingsFile command(path);
    agent.setObject("lastError", std::string("eins"));
    // No reload call is made: the second store sees the first store's write on its next read.
    EXPECT_EQ(command.object("lastError"), SettingValue(std::string("eins")));
    command.setObject("lastReportError", std::string("zwei"));
    // The agent's last view predates the command's write, yet the expected file below keeps
    // lastReportError, so the write merged into the current file.
    agent.setObject("lastError", std::string("drei"));
    // Each write starts from the file as it is, so neither write loses the other's.
    EXPECT_EQ(agent.object("lastReportError"), SettingValue(std::string("zwei")));
    EXPECT_EQ(command.object("lastError"), SettingValue(std::string("drei")));
    EXPECT_EQ(fileContents(), json::parse(R"({"lastError": "drei", "lastReportError": "zwei"})"));
    // Deleting the file under two live stores: a read must not fall back to a value it saw before.
    std::filesystem::remove(path);
    EXPECT_EQ(agent.object("lastError"), std::nullopt) << "a removed file reads as empty";
}

TEST_F(JsonSettingsFileTest, AChangeThatKeepsInodeSizeAndTimeStampIsStillSeen) {
    // Two quick atomic rewrites on ext4 can hand the file back its old inode, size and (coarse)
    // time stamp; an in-place rewrite with the time stamp put back shows the same case reliably.
    JsonSettingsFile reader(path);
    writeFile(path, R"({"lastError": "eins"})");
    EXPECT_EQ(reader.object("lastError"), SettingValue(std::string("eins")));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Same length as the old text, so the size cannot reveal the change either.
    writeFile(path, R"({"lastError": "zwei"})"); // in place: same inode, same size
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // Puts back the old access and modification times, so inode, size and time stamp all match
    // what the reader last saw; a change check built on these three alone would miss this rewrite.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    EXPECT_EQ(reader.object("lastError"), SettingValue(std::string("zwei")));
    // The write merges into the newer contents, not into the reader's stale view.
    reader.setObject("lastCheck", kEvening);
    EXPECT_EQ(fileContents(),
              json::parse(R"({"lastError": "zwei", "lastCheck": {"date": "2026-12-06T21:15:00.123Z"}})"));
}

TEST_F(JsonSettingsFileTest, AFileThatDoesNotParseIsMovedAsideAndReplacedOnTheNextWrite) {
    // Syntax errors, truncation, top-level values that are not an object, an empty file, a string
    // that is not UTF-8 and trailing text after a valid object all count as damage, so only a
    // complete object is accepted.
    const std::vector<std::string> damaged = {
        "not json at all",
        R"({"lastError": "abgeschnitt)",
        R"(["lastError", "a JSON array"])",
        "",
        "null",
        R"("a string")",
        "{\"lastError\": \"\xff\xfe\"}", // not UTF-8
        R"({"lastError": "x"} trailing)",
    };
    for (const auto& contents : damaged) {
        // Clears the folder, including the broken copy of the previous case, so each case sees
        // exactly one.
        std::filesystem::remove_all(path.parent_path());
        writeFile(path, contents);
        {
            JsonSettingsFile file(path);
            EXPECT_EQ(file.object("lastError"), std::nullopt) << contents;
            // By the time the first read returns, the damaged file has been moved away from the
            // settings path.
            EXPECT_FALSE(std::filesystem::exists(path)) << contents;
            const auto names = brokenCopies();
            ASSERT_EQ(names.size(), 1u) << contents;
            // rfind at position 0 returns 0 only when the name starts with the prefix.
            EXPECT_EQ(names[0].rfind("settings.json.broken-", 0), 0u) << names[0];
            EXPECT_EQ(readFile(path.parent_path() / names[0]), contents) << "kept byte for byte";

            // The first write after setting aside creates a file with only the new member; nothing
            // from the damaged text is salvaged.
            file.setObject("lastCheck", kEvening);
            EXPECT_EQ(fileContents(), json::parse(R"({"lastCheck": {"date": "2026-12-06T21:15:00.123Z"}})"));
            EXPECT_EQ(readFile(path.parent_path() / names[0]), contents) << "the write leaves the damaged copy";
        }
        // A new store finds the rewritten file valid and reads the written date.
        JsonSettingsFile next(path);
        EXPECT_EQ(next.object("lastCheck"), SettingValue(kEvening)) << contents;
    }
}

// The store's first call is a write, with no read before it; the damaged file must still be set
// aside before it is replaced.
TEST_F(JsonSettingsFileTest, AWriteFirstStillKeepsTheDamagedFile) {
    writeFile(path, "{\"lastError\": ");
    JsonSettingsFile file(path);
    file.setObject("lastError", std::string("neu"));
    EXPECT_EQ(fileContents(), json::parse(R"({"lastError": "neu"})"));
    const std::vector<std::string> names = brokenCopies();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(readFile(path.parent_path() / names[0]), "{\"lastError\": ");
}

// Floats, nulls and nested members that no setting type models must survive a write unchanged, so
// a rewrite keeps the whole parsed document and not only the known keys.
TEST_F(JsonSettingsFileTest, MembersThisVersionDoesNotKnowSurviveAWrite) {
    writeFile(path, R"({
        "futureKey": {"nested": [1, 2.5, {"x": null}], "flag": false},
        "ratio": 0.25,
        "nothing": null,
        "lastError": "alt"
    })");
    JsonSettingsFile file(path);
    file.setObject("lastError", std::string("neu"));
    EXPECT_EQ(fileContents(), json::parse(R"({
        "futureKey": {"nested": [1, 2.5, {"x": null}], "flag": false},
        "ratio": 0.25,
        "nothing": null,
        "lastError": "neu"
    })"));
}

// Anything outside the known shapes reads as nullopt instead of failing: wrong-shaped objects,
// extra members, bad base64 and numbers that do not fit int64. For example, 9223372036854775807 is
// the int64 maximum and reads back, while 9223372036854775808, one above it, reads as absent. A
// date with an offset is converted: 22:15 at +01:00 reads as 21:15 UTC with no milliseconds.
TEST_F(JsonSettingsFileTest, MembersOfNoKnownTypeReadAsAbsent) {
    // A bytes object reads as a string, also as a list element; one bad element makes the whole
    // list absent.
    const struct {
        std::string member;
        std::optional<SettingValue> expected;
    } cases[] = {
        {R"(3.5)", std::nullopt},
        {R"(null)", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"other": 1})", std::nullopt},
        {R"(["a", 1])", std::nullopt},
        {R"([["a"]])", std::nullopt},
        {R"({"date": "2026-12-06T21:15:00.123Z"})", kEvening},
        {R"({"date": "2026-12-06T22:15:00+01:00"})", SettingValue(Date(sys_days(2026y / December / 6) + 21h + 15min))},
        {R"({"date": "gestern"})", std::nullopt},
        {R"({"date": 1765055700})", std::nullopt},
        {R"({"date": "2026-12-06T21:15:00.123Z", "extra": 1})", std::nullopt},
        {R"({"data": "Zg=="})", SettingValue(Bytes{'f'})},
        {R"({"data": "Zg="})", std::nullopt},
        {R"({"data": "!!!!"})", std::nullopt},
        {R"({"data": ["Zg=="]})", std::nullopt},
        {R"({"bytes": "/w=="})", SettingValue(std::string("\xff"))},
        {R"({"bytes": "/w="})", std::nullopt},
        {R"({"bytes": 1})", std::nullopt},
        {R"(["a", {"bytes": "/w=="}])", SettingValue(StringList{"a", "\xff"})},
        {R"(["a", {"bytes": "/w=", "x": 1}])", std::nullopt},
        {R"(9223372036854775807)", SettingValue(std::numeric_limits<std::int64_t>::max())},
        {R"(-9223372036854775808)", SettingValue(std::numeric_limits<std::int64_t>::min())},
        {R"(9223372036854775808)", std::nullopt},
        {R"(18446744073709551615)", std::nullopt},
        {R"(-9223372036854775809)", std::nullopt},
        {R"(123456789012345678901234567890123456789)", std::nullopt},
        {R"(1e400)", std::nullopt},
    };
    for (const auto& [member, expected] : cases) {
        // Each case rewrites the whole file and opens a new store, so no case can see another
        // case's value.
        writeFile(path, R"({"key": )" + member + "}");
        JsonSettingsFile file(path);
        EXPECT_EQ(file.object("key"), expected) << member;
    }
}

// Depth 3 gives [[[]]].
std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 2 gives {"a":{"a":1}}, one-member objects around the number 1.
std::string nestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
}

TEST_F(JsonSettingsFileTest, AHostileNestingDepthIsSetAsideInsteadOfCrashingTheWrite) {
    // Writing recurses once per level; 200000 levels would overflow the stack.
    for (const auto& deep : {nestedArrays(200000), nestedObjects(200000)}) {
        std::filesystem::remove_all(path.parent_path());
        // The deep value sits beside a known member, and the expected file below keeps neither, so
        // the whole file is set aside and not only the deep member.
        const std::string contents = R"({"lastError": "alt", "deep": )" + deep + "}";
        writeFile(path, contents);
        JsonSettingsFile file(path);
        file.setObject("lastError", std::string("neu"));
        EXPECT_EQ(fileContents(), json::parse(R"({"lastError": "neu"})"));
        // A broken copy is still made for the too-deep document.
        EXPECT_EQ(brokenCopies().size(), 1u) << "the damaged copy";
    }
}

// 100 levels of each kind survive a rewrite while 200000 do not, so any depth limit lies between
// the two.
TEST_F(JsonSettingsFileTest, ModerateNestingInUnknownMembersSurvives) {
    const std::string contents =
        R"({"lastError": "alt", "arrays": )" + nestedArrays(100) + R"(, "objects": )" + nestedObjects(100) + "}";
    writeFile(path, contents);
    JsonSettingsFile file(path);
    file.setObject("lastError", std::string("neu"));
    auto expected = json::parse(contents);
    // The expected document is the original with only lastError replaced.
    expected["lastError"] = "neu";
    EXPECT_EQ(fileContents(), expected);
}

// A path in a legacy encoding must name the same file after a restart as before it: the
// rotation compares the stored list with the files on disk.
TEST_F(JsonSettingsFileTest, TextThatIsNotUtf8SurvivesByteForByteInValidJson) {
    // Text that is not valid UTF-8 cannot be stored as a JSON string as it stands. The store
    // writes it so the file still parses and reads it back byte for byte, while valid UTF-8 stays
    // a plain JSON string.
    const std::string latin1 = "/home/anna/M\xfcller";
    // Mixes entries that are not valid UTF-8 with one that is, so a single list holds both stored
    // forms.
    const StringList list{"/a/\xff", "/b/\xc3", "/c/gr\xc3\xbc\xc3\x9f"};
    JsonSettingsFile file(path);
    file.setObject("lastError", std::string("alt"));
    file.setObject("backupFolderPath", latin1);
    file.setObject("downloadedFiles", list);

    const json contents = fileContents();
    ASSERT_TRUE(contents.is_object()) << readFile(path);
    EXPECT_EQ(contents["lastError"], "alt") << "UTF-8 text is stored as it always was";
    // The valid entry is ordinary text even though the other entries in its list are not.
    EXPECT_EQ(contents["downloadedFiles"][2], "/c/gr\u00fc\u00df");
    JsonSettingsFile next(path);
    // Both the writing store and a freshly opened one must return the original bytes.
    for (JsonSettingsFile* store : {&file, &next}) {
        EXPECT_EQ(store->object("backupFolderPath"), SettingValue(latin1));
        EXPECT_EQ(store->object("downloadedFiles"), SettingValue(list));
        EXPECT_EQ(store->object("lastError"), SettingValue(std::string("alt")));
    }
    // The stored form; a version that does not know it reads a one-member object as absent.
    EXPECT_EQ(contents["backupFolderPath"], json::parse(R"({"bytes": "L2hvbWUvYW5uYS9N/GxsZXI="})"));
}

// A process killed in the middle of a write leaves its temporary file; the next write of any
// process removes it, and only such files.
TEST_F(JsonSettingsFileTest, AWriteRemovesTemporariesOfKilledWrites) {
    JsonSettingsFile store(path);
    store.setObject("lastError", std::string("vorher"));
    // Only this hidden name is removed by the next write; the name with a different suffix and the
    // name without the leading dot stay.
    writeFile(path.parent_path() / ".settings.json.Ab3xZ9", "{\"half\": ");
    writeFile(path.parent_path() / ".settings.json.notes", "the user's");
    writeFile(path.parent_path() / "settings.json.Ab3xZ9", "the user's");

    // Removing a key is a write too, so it triggers the cleanup.
    store.setObject("lastError", std::nullopt);

    // Besides the kept files, the folder holds the lock file and the previous copy left by the
    // second write.
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{".settings.json.lock", ".settings.json.notes", "settings.json",
                                                         "settings.json.Ab3xZ9", "settings.json.previous"}));
    EXPECT_EQ(fileContents(), json::object());
}

// A read on a path whose folder is missing returns nullopt and leaves the folder uncreated; only
// writes create folders.
TEST_F(JsonSettingsFileTest, ReadsCreateNothing) {
    JsonSettingsFile file(path);
    EXPECT_EQ(file.object("lastCheck"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// The values a run leaves: the user's choices, the first-run flag and the lists of the
// program's own downloads. They were written before the run's last write.
const SettingChanges kAfterARun = {
    {"initialSetupDone", true},
    {"backupFolderPath", std::string("/srv/sicherungen")},
    {"reportFolderPath", std::string("/srv/berichte")},
    {"downloadedFiles", StringList{"/srv/sicherungen/a.sql.gz", "/srv/sicherungen/b.sql.gz"}},
    {"reportSets", Bytes{'[', ']'}},
};

TEST_F(JsonSettingsFileTest, ADamagedFileIsSetAsideAndTheRunContinuesFromThePreviousCopy) {
    // Each way the file is found damaged: a crash of another writer, an edit by hand, a folder.
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        std::string kept; // what the set-aside copy holds; empty for the directory
    } cases[] = {
        {"truncated JSON", [](const auto& p) { writeFile(p, R"({"initialSetupDone": true, "backupFo)"); },
         R"({"initialSetupDone": true, "backupFo)"},
        {"not JSON", [](const auto& p) { writeFile(p, "initialSetupDone=1\n"); }, "initialSetupDone=1\n"},
        {"empty file", [](const auto& p) { writeFile(p, ""); }, ""},
        {"a directory",
         [](const auto& p) {
             // The settings path becomes a directory with a file inside, which cannot be read as
             // settings; the whole directory is set aside.
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
             writeFile(p / "inside", "x");
         },
         ""},
    };
    for (const auto& [name, damage, kept] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(path.parent_path());
        {
            JsonSettingsFile run(path);
            // A false error code means the write succeeded.
            EXPECT_FALSE(run.setObjects(kAfterARun));
            EXPECT_FALSE(run.setObject("lastCheck", kEvening)); // the run's last write
        }
        // At this point settings.json.previous holds the state after setObjects, without
        // lastCheck; only the main file is damaged.
        damage(path);

        test::RecordingLog log;
        // Passing a log makes the store report the damage; the test expects exactly one line
        // naming the broken copy and the copy it continues from.
        JsonSettingsFile next(path, log);
        for (const auto& [key, value] : kAfterARun)
            EXPECT_EQ(next.object(key), value) << key;
        EXPECT_EQ(next.object("lastCheck"), std::nullopt) << "only the last write is lost";
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].starts_with("Halvora: settings file damaged, kept as settings.json.broken-"))
            << log.lines()[0];
        EXPECT_TRUE(log.lines()[0].ends_with("; continuing from settings.json.previous")) << log.lines()[0];

        const auto broken = brokenCopies();
        ASSERT_EQ(broken.size(), 1u);
        // A set-aside directory has no contents to compare, so the test checks for the file inside
        // it instead.
        if (std::filesystem::is_regular_file(path.parent_path() / broken[0]))
            EXPECT_EQ(readFile(path.parent_path() / broken[0]), kept) << "kept byte for byte";
        else
            EXPECT_TRUE(std::filesystem::exists(path.parent_path() / broken[0] / "inside"));
        // Restoring the previous copy as the main file lets every later reader find a good file
        // and not report damage again.
        EXPECT_EQ(fileContents(), json::parse(readFile(next.previousPath())))
            << "the good copy is back in place for every other reader";
        EXPECT_TRUE(next.wasEverDamaged());

        // Another store (the other process) reads the same values, and nobody logs again.
        JsonSettingsFile other(path, log);
        // The second store finds the restored file valid, so it sets nothing aside and logs
        // nothing.
        EXPECT_EQ(other.object("backupFolderPath"), SettingValue(std::string("/srv/sicherungen")));
        // After the fallback the store writes normally.
        EXPECT_FALSE(next.setObject("lastCheck", kEvening));
        EXPECT_EQ(next.object("initialSetupDone"), SettingValue(true));
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

// Covers a missing previous copy and a damaged one. Either way the store starts with no values,
// logs once and moves the damaged main file away, while a damaged previous copy stays where it is.
TEST_F(JsonSettingsFileTest, WithoutAGoodPreviousCopyTheStoreStartsEmpty) {
    for (const std::optional<std::string>& previous :
         {std::optional<std::string>(), std::optional<std::string>("{\"x")}) {
        std::filesystem::remove_all(path.parent_path());
        writeFile(path, "{\"initialSetupDone\": tr");
        if (previous)
            writeFile(path.parent_path() / "settings.json.previous", *previous);
        test::RecordingLog log;
        JsonSettingsFile file(path, log);
        EXPECT_EQ(file.object("initialSetupDone"), std::nullopt);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].ends_with("; no good copy, starting empty")) << log.lines()[0];
        EXPECT_FALSE(std::filesystem::exists(path));
        if (previous) {
            EXPECT_EQ(readFile(path.parent_path() / "settings.json.previous"), *previous) << "left for inspection";
        }
    }
}

// previousPath keeps one generation: after the third write it holds the text of the second.
TEST_F(JsonSettingsFileTest, EveryWriteKeepsTheFileItReplaces) {
    JsonSettingsFile file(path);
    file.setObject("lastError", std::string("eins"));
    EXPECT_FALSE(std::filesystem::exists(file.previousPath())) << "a first write has nothing to keep";
    const std::string first = readFile(path);
    file.setObject("lastError", std::string("zwei"));
    EXPECT_EQ(readFile(file.previousPath()), first);
    const std::string second = readFile(path);
    // Removing a key also rotates the copy.
    file.setObject("lastError", std::nullopt);
    EXPECT_EQ(readFile(file.previousPath()), second);
    EXPECT_FALSE(file.wasEverDamaged());
}

TEST_F(JsonSettingsFileTest, TheFileIsPrivateAndTheFoldersItCreatesTooWhateverTheUmask) {
    const std::filesystem::path deeper = dir / "config" / "de.vendaro.Backup" / "settings.json";
    // With umask 022, plain creation modes would come out as 0644 for files and 0755 for folders,
    // so the expected 0600 and 0700 show the store sets modes itself.
    const mode_t before = ::umask(022);
    {
        JsonSettingsFile file(deeper);
        file.setObject("lastError", std::string("eins"));
        // A second write is needed so that a previous copy exists to check.
        file.setObject("lastError", std::string("zwei"));
    }
    ::umask(before);
    // Masks off the file-type bits, keeping permission and special bits.
    const auto modeOf = [](const std::filesystem::path& p) {
        struct stat info {};
        EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(modeOf(deeper), 0600u);
    EXPECT_EQ(modeOf(deeper.parent_path() / "settings.json.previous"), 0600u);
    EXPECT_EQ(modeOf(deeper.parent_path() / ".settings.json.lock"), 0600u);
    EXPECT_EQ(modeOf(deeper.parent_path()), 0700u);
    EXPECT_EQ(modeOf(deeper.parent_path().parent_path()), 0700u);
    EXPECT_EQ(modeOf(dir.path()), 0700u) << "a folder that was there keeps its mode (TempDir makes it 0700)";
}

TEST_F(JsonSettingsFileTest, AFailedWriteIsLoggedAndReported) {
    // A regular file stands where the config folder should be, so creating the folder fails.
    writeFile(dir / "blocked", "a file where the config folder should be");
    test::RecordingLog log;
    JsonSettingsFile file(dir / "blocked" / "settings.json", log);
    // The error code converts to true on failure.
    const std::error_code error = file.setObject("lastError", std::string("eins"));
    EXPECT_TRUE(error);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Halvora: settings write failed: ")) << log.lines()[0];
    // The value stays in the store's memory after the failed write.
    EXPECT_EQ(file.object("lastError"), SettingValue(std::string("eins"))) << "kept for the next write";
}

// A file that is there but cannot be read just now is no damage: setting it aside and starting
// empty would lose the user's folders and the lists of downloads for good.
TEST_F(JsonSettingsFileTest, AFileThatCannotBeReadIsLeftAsItIsAndWritesAreRefused) {
    const struct {
        const char* name;
        std::filesystem::path unreadable; // the file the failure hits, under the settings folder
        bool damaged;                     // the settings file itself does not parse
        bool asRoot;                      // root reads any file whatever its mode
        std::function<void(const std::filesystem::path&, const std::function<void()>&)> whileUnreadable;
    } cases[] = {
        {"no descriptor left", "settings.json", false, true,
         [](const auto&, const auto& body) {
             // The failure lasts only while usedUp is in scope, so body runs inside it.
             test::DescriptorsUsedUp usedUp;
             body();
         }},
        {"no permission", "settings.json", false, false,
         [](const auto& file, const auto& body) {
             // Mode none stops a non-root owner from reading; root ignores modes, hence asRoot is
             // false for this case.
             std::filesystem::permissions(file, std::filesystem::perms::none);
             body();
             // Restores owner read and write so the checks after body can read the file.
             std::filesystem::permissions(file,
                                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
         }},
        {"damaged, and the previous copy without permission", "settings.json.previous", true, false,
         [](const auto& file, const auto& body) {
             std::filesystem::permissions(file, std::filesystem::perms::none);
             body();
             std::filesystem::permissions(file,
                                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
         }},
    };
    for (const auto& [name, unreadable, damaged, asRoot, whileUnreadable] : cases) {
        SCOPED_TRACE(name);
        // Skips the permission cases under root, and the descriptor case where the helper reports
        // it cannot work.
        if ((!asRoot && ::geteuid() == 0) || (asRoot && !test::DescriptorsUsedUp::worksHere()))
            continue;
        std::filesystem::remove_all(path.parent_path());
        {
            JsonSettingsFile run(path);
            ASSERT_FALSE(run.setObjects(kAfterARun));
            ASSERT_FALSE(run.setObject("lastCheck", kEvening));
        }
        // The main file does not parse, so the store turns to the previous copy, which is the file
        // made unreadable.
        if (damaged)
            writeFile(path, "{\"initialSetupDone\": tr");
        // Snapshots of both files prove afterwards that nothing was rewritten or rotated.
        const std::string before = readFile(path);
        const std::string previousBefore = readFile(path.parent_path() / "settings.json.previous");

        test::RecordingLog log;
        JsonSettingsFile next(path, log);
        std::optional<SettingValue> folder;
        std::error_code readError;
        std::error_code writeError;
        whileUnreadable(path.parent_path() / unreadable, [&] {
            folder = next.object("backupFolderPath");
            readError = next.readError();
            // The write is tried while the read fails and must return the same error instead of
            // writing.
            writeError = next.setObject("lastError", std::string("neu"));
        });

        EXPECT_EQ(folder, std::nullopt) << "nothing was read";
        EXPECT_TRUE(readError);
        EXPECT_EQ(writeError, readError) << "a write must not replace a file nobody could read";
        EXPECT_EQ(readFile(path), before);
        EXPECT_EQ(readFile(path.parent_path() / "settings.json.previous"), previousBefore);
        // No broken copy: a failed read is not treated as damage.
        EXPECT_TRUE(brokenCopies().empty());
        EXPECT_FALSE(next.wasEverDamaged());
        ASSERT_FALSE(log.lines().empty());
        EXPECT_TRUE(log.lines()[0].starts_with("Halvora: settings read failed: " + path.parent_path().string()))
            << log.lines()[0];
        for (const auto& line : log.lines())
            EXPECT_EQ(line.find("starting empty"), std::string::npos) << line;

        // Readable again: the same store goes on with the user's values.
        EXPECT_FALSE(next.readError());
        // The same store goes on with the values from before the failure.
        EXPECT_EQ(next.object("backupFolderPath"), SettingValue(std::string("/srv/sicherungen")));
        EXPECT_FALSE(next.setObject("lastError", std::string("neu")));
    }
}

} // namespace
} // namespace vendaro
