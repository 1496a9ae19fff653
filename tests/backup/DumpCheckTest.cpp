/*
 * Tests DumpCheck, the piecewise verdict on gzipped SQL dumps, along with checkDumpFile and the
 * conversions between verdicts, codes and display texts. Each table case is checked once as a file
 * and once fed to consume in uneven pieces, and finish must give the same verdict both ways. Other
 * tests cover empty and missing files, and where a completion line counts. One test feeds the
 * check from a FollowingReader while another thread writes the file.
 */
#include "backup/DumpCheck.h"

#include "DumpCases.h"
#include "files/FollowingReader.h"
#include "support/GzipData.h"
#include "support/TempDir.h"
#include "support/TestData.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace vendaro {
namespace {

using namespace test;

// "damaged" accepts any verdict that is not readable, whatever its reason; every other expectation
// must match the verdict code exactly.
bool matches(const DumpVerdict& verdict, const std::string& expected) {
    if (expected == "damaged")
        return !verdict.readable();
    return verdictCode(verdict) == expected;
}

// The file as a whole, and the same bytes fed in small uneven pieces: every boundary between
// header, data, trailer and the next member falls between two pieces somewhere.
TEST(DumpCheckTest, TableOfDumps) {
    TempDir dir;
    for (const DumpCase& dump : dumpCases()) {
        SCOPED_TRACE(dump.name);
        writeFile(dir / "dump.sql.gz", dump.bytes);
        const auto whole = checkDumpFile(dir / "dump.sql.gz");
        ASSERT_TRUE(whole);
        EXPECT_TRUE(matches(whole.value(), dump.expected)) << verdictCode(whole.value());

        DumpCheck pieces;
        // Piece sizes cycle through 1 to 13 bytes (1 + n % 13), clipped to what is left. One cycle
        // covers 91 bytes, so cut points fall at many offsets into header, data and trailer.
        for (std::size_t offset = 0, n = 0; offset < dump.bytes.size(); ++n) {
            const std::size_t size = std::min<std::size_t>(1 + n % 13, dump.bytes.size() - offset);
            pieces.consume(reinterpret_cast<const unsigned char*>(dump.bytes.data()) + offset, size);
            offset += size;
        }
        // Compares the whole verdict, not only the code, so the piecewise run must find the same
        // reason as the file run.
        EXPECT_EQ(pieces.finish(), whole.value());
    }
}

TEST(DumpCheckTest, EmptyAndMissingFiles) {
    TempDir dir;
    writeFile(dir / "empty.sql.gz", "");
    // An empty file is a verdict (damage empty); a missing file yields no value at all.
    EXPECT_EQ(checkDumpFile(dir / "empty.sql.gz").value(), DumpVerdict{.damage = DumpDamage::empty});
    EXPECT_FALSE(checkDumpFile(dir / "missing.sql.gz")) << "a file that cannot be read is no verdict";
}

// The completion line counts only at the end of the text, where the tools write it.
TEST(DumpCheckTest, CompletionLineOnlyAtTheEnd) {
    // "early" has a completion line followed by more dump text, so it is not complete. The pg17
    // text has a further line and a blank line after its completion line and must still count as
    // complete.
    const std::string early = sqlDumpText(1000, true) + sqlDumpText(100000, false);
    const std::string mysql =
        "-- MySQL dump 10.13\nINSERT INTO t VALUES (1);\n-- Dump completed on 2026-12-07  3:00:01\n";
    const std::string pg17 = sqlDumpText(1000, true) + "\\unrestrict abc123\n\n";
    for (const auto& [text, complete] : {std::pair{early, false}, {mysql, true}, {pg17, true}}) {
        const std::string bytes = gzipped(text);
        DumpCheck check;
        check.consume(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // The expected verdict has no damage, so each text must be readable; only the complete
        // flag differs.
        EXPECT_EQ(check.finish(), DumpVerdict{.complete = complete}) << text.substr(0, 30);
    }
}

TEST(DumpCheckTest, VerdictTextsAndCodes) {
    EXPECT_EQ(verdictText({}), "lesbar");
    EXPECT_EQ(verdictText({.complete = true}), "lesbar, vollständig");
    EXPECT_EQ(verdictText({.damage = DumpDamage::truncated}), "beschädigt: Datei ist abgeschnitten");
    // Every verdict must survive code and back unchanged; an unknown reason or an empty code gives
    // no verdict.
    for (const DumpVerdict verdict :
         {DumpVerdict{}, DumpVerdict{.complete = true}, DumpVerdict{.damage = DumpDamage::empty},
          DumpVerdict{.damage = DumpDamage::notGzip}, DumpVerdict{.damage = DumpDamage::truncated},
          DumpVerdict{.damage = DumpDamage::corrupt}, DumpVerdict{.damage = DumpDamage::checksum},
          DumpVerdict{.damage = DumpDamage::trailingData}})
        EXPECT_EQ(verdictFromCode(verdictCode(verdict)), verdict) << verdictCode(verdict);
    EXPECT_FALSE(verdictFromCode("damaged:unheardOf"));
    EXPECT_FALSE(verdictFromCode(""));
}

// Fed by a reader that follows the file while it is written, as a download feeds it: the
// verdict a test of the finished file gives.
TEST(DumpCheckTest, FollowsAFileBeingWritten) {
    TempDir dir;
    // The second cut stops 5 bytes short, inside the 8-byte trailer, so that file must come out
    // truncated.
    const std::string bytes = gzipped(sqlDumpText(2'000'000, true));
    for (const std::size_t cut : {bytes.size(), bytes.size() - 5}) {
        const auto path = dir / ("follow" + std::to_string(cut));
        DumpCheck check;
        // The first callback passes each newly read block to consume; the second resets the check,
        // so a reader that calls it makes the verdict start again from nothing.
        FollowingReader following(
            path, [&check](const unsigned char* data, std::size_t size) { check.consume(data, size); },
            [&check] { check.reset(); });
        std::thread writer([&] {
            // O_EXCL requires the file to be new, which is why each cut gets its own path.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            // Writes 40000 bytes at a time with a short pause, so the reader sees the file grow in
            // steps rather than all at once.
            for (std::size_t offset = 0; offset < cut; offset += 40000) {
                const std::size_t size = std::min<std::size_t>(40000, cut - offset);
                ASSERT_EQ(::write(fd, bytes.data() + offset, size), static_cast<ssize_t>(size));
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            ::close(fd);
        });
        // The writer is joined before finish, so the reader's finish sees the file at its final
        // length.
        writer.join();
        ASSERT_TRUE(following.finish());
        EXPECT_EQ(verdictCode(check.finish()), cut == bytes.size() ? "complete" : "damaged:truncated");
    }
}

} // namespace
} // namespace vendaro
