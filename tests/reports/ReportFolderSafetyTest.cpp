// The report folder may be shared with colleagues, and the server is trusted only as far as its
// manifest: a set directory swapped for a symbolic link is never written into or deleted
// through, and a set the disk cannot take or that lists too many files is never fetched.
#include "base/SerialQueue.h"
#include "reports/ReportService.h"
#include "reports/ReportSetRecord.h"
#include "support/ServiceFixture.h"
#include "support/TestData.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

namespace vendaro {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr const char* kCreated = "2026-12-06T22:15:00Z";

std::string fileJson(const std::string& name, std::int64_t size, const std::string& digest) {
    return R"({"name": ")" + name + R"(", "size": )" + std::to_string(size) + R"(, "sha256": ")" + digest + "\"}";
}

// Every file below a folder with its contents: what "untouched" is compared by.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
    return files;
}

class ReportFolderSafetyTest : public ServiceFixture {
protected:
    ReportFolderSafetyTest() {
        service = std::make_unique<ReportService>(settings, *client, mainLoop,
                                                  std::make_unique<SerialQueue>("Halvora.reports"), log, clock,
                                                  home / ".config/de.vendaro.Backup/locks");
    }

    // A set of the given files (name -> contents), served with its manifest.
    void serveSet(const std::string& set, const std::map<std::string, std::string>& files) {
        std::string list;
        for (const auto& [name, contents] : files) {
            server.putFile("reports/" + set + "/" + name, contents);
            list += (list.empty() ? "" : ", ") +
                    fileJson(name, static_cast<std::int64_t>(contents.size()), sha256Of(contents));
        }
        serveManifest(set, list);
    }
    void serveManifest(const std::string& set, const std::string& fileList) {
        server.putFile("reports/manifest.json",
                       R"({"set": ")" + set + R"(", "created": ")" + kCreated + R"(", "files": [)" + fileList + "]}");
    }

    ReportOutcome run() {
        return runUntilDone<ReportOutcome>([&](auto done) { service->run(ReportActivity::syncing, done); });
    }

    fs::path reports() { return settings.reportFolder(); }

    std::size_t fileRequests() const {
        const auto requests = server.requests();
        return static_cast<std::size_t>(
            std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path.ends_with(".csv"); }));
    }

    std::vector<std::string> recordedPaths() {
        std::vector<std::string> paths;
        for (const auto& record : reportSets(settings))
            paths.push_back(record.path);
        return paths;
    }

    // Moves an installed set directory away and leaves a link to it in its place.
    fs::path replaceByLink(const fs::path& setDirectory, const std::string& targetName) {
        const fs::path target = home / targetName;
        fs::rename(setDirectory, target);
        fs::create_symlink(target, setDirectory);
        return target;
    }

    std::unique_ptr<ReportService> service;
};

const std::map<std::string, std::string> kSetFiles = {{"konzert.csv", "Reihe;Platz\n1;1\n"},
                                                      {"theater.csv", "Reihe;Platz\n4;10\n"}};

TEST_F(ReportFolderSafetyTest, SetFolderReplacedByALinkIsNeverWrittenIntoOrDeletedThrough) {
    serveSet("20261206-221500", kSetFiles);
    ASSERT_EQ(run().kind(), ReportOutcome::Kind::downloaded);
    serveSet("20261207-221500", kSetFiles);
    ASSERT_EQ(run().kind(), ReportOutcome::Kind::downloaded);

    // A colleague swaps both set folders for links into folders of their own. The first target
    // looks like a damaged copy of its set: following the link would "repair" it.
    const fs::path first = reports() / "2026-12-06_2215";
    const fs::path second = reports() / "2026-12-07_2215";
    const fs::path firstTarget = replaceByLink(first, "Kollege-1");
    const fs::path secondTarget = replaceByLink(second, "Kollege-2");
    writeFile(firstTarget / "konzert.csv", "changed by the colleague");
    writeFile(secondTarget / "eigene.txt", "the colleague's own");
    const auto firstBefore = contentsOf(firstTarget);
    const auto secondBefore = contentsOf(secondTarget);

    // The first set again: it goes into a directory of its own, and the link's record goes.
    serveSet("20261206-221500", kSetFiles);
    const ReportOutcome again = run();
    ASSERT_EQ(again.kind(), ReportOutcome::Kind::downloaded) << userMessage(again.error());
    EXPECT_EQ(again.directory(), reports() / "2026-12-06_221500");
    EXPECT_EQ(contentsOf(reports() / "2026-12-06_221500"), kSetFiles);
    const auto recorded = recordedPaths();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), first.string()), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "Halvora: report set folder " + first.string() +
                                  " is a symbolic link, no longer the program's: dropped from the list");

    // 30 further sets push every older record out, the second link's among them.
    for (int day = 1; day <= 30; ++day) {
        char set[32];
        std::snprintf(set, sizeof set, "202611%02d-120000", day);
        serveSet(set, {{"tag.csv", "Tag " + std::to_string(day) + "\n"}});
        ASSERT_EQ(run().kind(), ReportOutcome::Kind::downloaded) << set;
    }
    EXPECT_EQ(reportSets(settings).size(), 30u);
    EXPECT_EQ(contentsOf(firstTarget), firstBefore);
    EXPECT_EQ(contentsOf(secondTarget), secondBefore);
    EXPECT_TRUE(fs::is_symlink(first) && fs::is_symlink(second)) << "the links are not the program's either";
    EXPECT_FALSE(fs::exists(reports() / "2026-12-06_221500")) << "the program's own evicted set is deleted";
    const auto lines = log.lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "Halvora: report set folder " + second.string() + " is a symbolic link: nothing deleted through it"),
        lines.end());
}

// A link put at the set's name while the set downloads: the install fails instead of moving the
// files through it, and the next run takes the next free name.
TEST_F(ReportFolderSafetyTest, LinkPlantedAtTheSetsNameDuringTheDownloadIsNotFollowed) {
    serveSet("20261206-221500", kSetFiles);
    server.setRule("reports/20261206-221500/theater.csv", {.delay = std::chrono::milliseconds(1500), .times = 1});
    const fs::path target = home / "Kollege";
    writeFile(target / "konzert.csv", "the colleague's");
    const fs::path setDirectory = reports() / "2026-12-06_2215";

    // Planted once the first file is in the staging directory, while the second is delayed.
    std::function<void()> plant = [&] {
        if (fs::exists(reports() / ".2026-12-06_2215.download" / "konzert.csv"))
            fs::create_symlink(target, setDirectory);
        else
            mainLoop.postAfter(std::chrono::milliseconds(10), plant);
    };
    mainLoop.post(plant);
    const ReportOutcome outcome = run();

    ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::failed);
    ASSERT_TRUE(fs::is_symlink(setDirectory)) << "planted during the run";
    EXPECT_EQ(contentsOf(target), (std::map<std::string, std::string>{{"konzert.csv", "the colleague's"}}));
    EXPECT_TRUE(hiddenEntries(reports()).empty());
    EXPECT_TRUE(reportSets(settings).empty());

    const ReportOutcome next = run();
    ASSERT_EQ(next.kind(), ReportOutcome::Kind::downloaded) << userMessage(next.error());
    EXPECT_EQ(next.directory(), reports() / "2026-12-06_221500");
    EXPECT_EQ(contentsOf(target), (std::map<std::string, std::string>{{"konzert.csv", "the colleague's"}}));
}

// A link at the hidden staging name goes as a link; nothing is downloaded into its target.
TEST_F(ReportFolderSafetyTest, LinkAtTheStagingNameIsNotFollowed) {
    const fs::path target = home / "Kollege";
    writeFile(target / "konzert.csv", "the colleague's");
    fs::create_directories(reports());
    fs::create_symlink(target, reports() / ".2026-12-06_2215.download");
    serveSet("20261206-221500", kSetFiles);

    const ReportOutcome outcome = run();

    ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::downloaded) << userMessage(outcome.error());
    EXPECT_EQ(contentsOf(reports() / "2026-12-06_2215"), kSetFiles);
    EXPECT_EQ(contentsOf(target), (std::map<std::string, std::string>{{"konzert.csv", "the colleague's"}}));
    EXPECT_TRUE(hiddenEntries(reports()).empty());
}

// The staging directory swapped for a link while a file arrives slowly: the rest of the set
// is still written into the directory the run made, never into the link's target; the install
// refuses the link, or a later file fails. Either way the run's files are removed from the
// directory that was moved away.
TEST_F(ReportFolderSafetyTest, StagingSwappedForALinkDuringTheDownloadIsNotWrittenThrough) {
    const std::map<std::string, std::string> files = {{"a-konzert.csv", "Reihe;Platz\n1;1\n1;2\n1;3\n1;4\n"},
                                                      {"b-theater.csv", "Reihe;Platz\n4;10\n"},
                                                      {"c-oper.csv", "Reihe;Platz\n7;7\n"}};
    serveSet("20261206-221500", files);
    server.setRule("reports/20261206-221500/a-konzert.csv",
                   {.chunkSize = 4, .chunkDelay = std::chrono::milliseconds(100)});
    const fs::path target = home / "Kollege";
    writeFile(target / "eigene.txt", "the colleague's");
    const fs::path staging = reports() / ".2026-12-06_2215.download";

    struct Case {
        const char* name;
        std::optional<int> lastFileStatus; // the last file fails with this status
        std::string message;
    };
    const Case cases[] = {
        {"install refuses the link", std::nullopt, userMessage(SystemError::posix(ENOTDIR))},
        {"last file fails", 500, userMessage(AppError::http(500))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lastFileStatus)
            server.setRule("reports/20261206-221500/c-oper.csv", {.status = *c.lastFileStatus});
        const fs::path moved = home / ("verschoben-" + std::string(c.name));

        // Once the first bytes of the slow file are on disk, the colleague moves the staging
        // directory away and leaves a link to their own folder at its name.
        bool swapped = false;
        std::function<void()> swap = [&] {
            std::error_code error;
            if (fs::file_size(staging / "a-konzert.csv", error) > 0 && !error) {
                fs::rename(staging, moved);
                fs::create_symlink(target, staging);
                swapped = true;
            } else {
                mainLoop.postAfter(std::chrono::milliseconds(5), swap);
            }
        };
        mainLoop.post(swap);
        const ReportOutcome outcome = run();

        ASSERT_TRUE(swapped);
        ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::failed);
        EXPECT_EQ(userMessage(outcome.error()), c.message);
        EXPECT_EQ(contentsOf(target), (std::map<std::string, std::string>{{"eigene.txt", "the colleague's"}}));
        EXPECT_TRUE(contentsOf(moved).empty()) << "what the run wrote is removed where it went";
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging))) << "the link at the staging name goes";
        EXPECT_TRUE(reportSets(settings).empty());
        EXPECT_FALSE(fs::exists(reports() / "2026-12-06_2215"));
    }
    EXPECT_EQ(fileRequests(), 2 * files.size()) << "every file was still asked for";
}

TEST_F(ReportFolderSafetyTest, SetLargerThanTheFreeSpaceIsNeverRequested) {
    constexpr std::int64_t petabyte = 1'000'000'000'000'000;
    serveManifest("20261206-221500",
                  fileJson("a.csv", 1000, sha256Of("a")) + ", " + fileJson("b.csv", petabyte, sha256Of("b")));

    const ReportOutcome outcome = run();

    ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::failed);
    const AppError& error = std::get<AppError>(outcome.error());
    EXPECT_EQ(error.kind(), AppError::Kind::insufficientSpace);
    EXPECT_EQ(error.path(), reports().string());
    EXPECT_EQ(error.requiredBytes(), petabyte + 1000 + 64 * 1024 * 1024);
    EXPECT_TRUE(userMessage(outcome.error())
                    .starts_with("Nicht genug freier Speicherplatz im Ordner " + reports().string() +
                                 ": benötigt 1 PB (mit Reserve), frei "))
        << userMessage(outcome.error());
    EXPECT_EQ(settings.stringForKey(Settings::Keys::lastReportError), userMessage(outcome.error()));
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_TRUE(hiddenEntries(reports()).empty());
}

TEST_F(ReportFolderSafetyTest, SetOfMoreThanTenThousandFilesIsRefusedBeforeAnyFile) {
    std::string list;
    for (int i = 0; i < 10001; ++i)
        list += (i ? ", " : "") + fileJson("f" + std::to_string(i) + ".csv", 1, sha256Of("x"));
    serveManifest("20261206-221500", list);

    const ReportOutcome outcome = run();

    ASSERT_EQ(outcome.kind(), ReportOutcome::Kind::failed);
    EXPECT_EQ(userMessage(outcome.error()), "Der Bericht vom Server umfasst 10.001 Dateien, höchstens 10.000 sind "
                                            "erlaubt \u2013 Download abgelehnt. Bitte die "
                                            "Administration informieren.");
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_FALSE(fs::exists(reports())) << "not even the report folder is made";
}

} // namespace
} // namespace vendaro
