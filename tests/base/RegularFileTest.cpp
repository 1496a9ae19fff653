/*
 * Tests readRegularFile, which opens a path, refuses anything other than a regular file within the
 * byte bound and returns the contents together with the stat data, and writeAll, which keeps
 * writing until every byte has gone or an error comes.
 */
#include "base/RegularFile.h"
#include "base/UniqueFd.h"
#include "base/WriteAll.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vendaro {
namespace {

using test::TempDir;
using test::writeFile;

TEST(RegularFileTest, ReadsAFileUpToTheBoundWhole) {
    TempDir dir;
    const std::string contents(4096, 'x');
    writeFile(dir / "identity.pem", contents);
    // The bound is inclusive: a 4096-byte file is read both with a bound of 4096 and with 4097.
    for (const std::size_t bound : {contents.size(), contents.size() + 1}) {
        const RegularFileRead read = readRegularFile(dir / "identity.pem", bound);
        EXPECT_FALSE(read.error) << bound;
        EXPECT_EQ(read.contents, contents) << bound;
        EXPECT_EQ(read.info.st_size, static_cast<off_t>(contents.size())) << bound;
    }
    writeFile(dir / "empty", "");
    // An empty file passes a bound of 0.
    EXPECT_FALSE(readRegularFile(dir / "empty", 0).error);
}

// A FIFO named by mistake must come back at once, not wait for a writer that never comes.
TEST(RegularFileTest, RefusesWhatItMustNotReadWithoutBlocking) {
    TempDir dir;
    // 1025 bytes is one byte over the bound of 1024 used below, so the file is refused as too
    // large.
    writeFile(dir / "big.p12", std::string(1025, 'x'));
    ASSERT_EQ(::mkfifo((dir / "fifo.p12").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.pem");
    const struct {
        const char* name;
        std::filesystem::path path;
        std::errc error;
    } cases[] = {
        {"over the bound", dir / "big.p12", std::errc::file_too_large},
        {"FIFO", dir / "fifo.p12", std::errc::invalid_argument},
        {"folder", dir / "folder.pem", std::errc::invalid_argument},
        {"device", "/dev/zero", std::errc::invalid_argument},
        {"missing", dir / "missing.pem", std::errc::no_such_file_or_directory},
    };
    // Each refusal carries its own errc and leaves contents empty.
    for (const auto& [name, path, error] : cases) {
        const RegularFileRead read = readRegularFile(path, 1024);
        EXPECT_EQ(read.error, std::make_error_code(error)) << name;
        EXPECT_TRUE(read.contents.empty()) << name;
    }
}

// A pipe takes 64 KiB at most per write: the rest must follow, not be dropped.
TEST(WriteAllTest, WritesEverythingAcrossShortWritesAndReportsTheError) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    const std::string data(1 << 20, 'v');
    std::string received;
    // The drain thread reads while the writer writes; without it the full pipe would block
    // writeAll forever.
    std::thread drain([&] {
        char buffer[8192];
        for (ssize_t got; (got = ::read(reader.get(), buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(got));
    });
    EXPECT_FALSE(writeAll(writer.get(), data));
    // Closing the write end makes read return 0, so the drain loop ends and join returns.
    writer.reset();
    drain.join();
    EXPECT_EQ(received, data);

    TempDir dir;
    writeFile(dir / "read-only", "");
    const UniqueFd readOnly(::open((dir / "read-only").c_str(), O_RDONLY | O_CLOEXEC));
    // A descriptor opened read-only gives EBADF on write, and writeAll must report that error.
    EXPECT_EQ(writeAll(readOnly.get(), "x"), std::make_error_code(std::errc::bad_file_descriptor));
}

} // namespace
} // namespace vendaro
