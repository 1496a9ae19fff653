#include "files/FollowingDigest.h"

#include "errors/AppError.h"
#include "files/FileChecks.h"
#include "support/TempDir.h"
#include "support/TestData.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace vendaro {
namespace {

using test::bytesReadByThisThread;
using test::TempDir;
using test::writeFile;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = FollowingDigest::kFollowChunkSize;

std::string oneShotSha256(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    return lowerHex(digest, length);
}

// Content that differs at every position, so a skipped or repeated piece changes the digest.
std::string patterned(std::size_t size, std::uint32_t seed = 2463534242u) {
    std::string content(size, '\0');
    for (auto& c : content) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        c = static_cast<char>(seed);
    }
    return content;
}

// Writes content the way a download does: the file created when the transfer starts, then
// pieces of uneven size with pauses, so that the reader keeps finding the end of the file.
void writeLikeADownload(const std::filesystem::path& path, const std::string& content, std::size_t piece) {
    std::this_thread::sleep_for(5ms); // the reader is waiting for the file to appear
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::size_t offset = 0;
    for (std::size_t n = 0; offset < content.size(); ++n) {
        const std::size_t size = std::min(piece + n % 7 * 1013, content.size() - offset);
        ASSERT_EQ(::write(fd, content.data() + offset, size), static_cast<ssize_t>(size));
        offset += size;
        if (n % 3 == 0)
            std::this_thread::sleep_for(1ms);
    }
    ::close(fd);
}

class FollowingDigestTest : public ::testing::Test {
protected:
    TempDir dir;
};

// The digest of a file followed while it grew equals the digest of the whole file, whichever
// way its length falls on the reader's chunks and the writer's pieces, and a second consumer fed
// by the same reader has seen exactly the file. The reader has done the reading: finish() does
// not read the file again on the caller's thread.
TEST_F(FollowingDigestTest, FollowingAGrowingFileGivesTheDigestOfTheWholeFile) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 4096},         {1, 4096}, {kChunk - 1, 65536}, {kChunk, kChunk}, {kChunk + 1, 65536}, {3 * kChunk + 17, 1},
        {5 << 20, 300000},
    };
    for (const auto& [size, piece] : cases) {
        SCOPED_TRACE("size " + std::to_string(size) + ", pieces of " + std::to_string(piece));
        const auto path = dir / ("file-" + std::to_string(size));
        const std::string content = patterned(size, static_cast<std::uint32_t>(size + 1));
        std::string passedOn; // what a second consumer riding on the reader sees
        FollowingDigest digest(
            path,
            [&](const unsigned char* data, std::size_t n) { passedOn.append(reinterpret_cast<const char*>(data), n); },
            [&] { passedOn.clear(); });
        std::thread writer([&] { writeLikeADownload(path, content, piece == 1 ? 997 : piece); });
        writer.join();
        const std::int64_t before = bytesReadByThisThread();
        auto result = digest.finish();
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value(), oneShotSha256(content));
        EXPECT_TRUE(passedOn == content) << "the second consumer saw " << passedOn.size() << " bytes";
        EXPECT_LT(bytesReadByThisThread() - before, 4096);
    }
}

// The check reads the file, not what the writer meant to write: a byte altered on disk before
// the reader got to it fails the check. The reader is created after the change, so it cannot
// have read the byte before.
TEST_F(FollowingDigestTest, AByteAlteredAheadOfTheReaderFailsTheCheck) {
    const std::string written = patterned(2 * kChunk + 5000);
    const auto path = dir / "backup.download";
    writeFile(path, written);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const char flipped = static_cast<char>(written[kChunk + 100] ^ 0x01);
    ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(kChunk + 100)), 1);
    ::close(fd);

    FollowingDigest digest(path);
    const Status checked =
        checkDownload(path, static_cast<std::int64_t>(written.size()), oneShotSha256(written), digest);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), Error(AppError::hashMismatch()));
}

// A file put in place of the followed one, or cut shorter after it was read, is read anew:
// the digest is of the file at the name as it is when the check runs.
TEST_F(FollowingDigestTest, AFileReplacedOrCutUnderTheReaderIsReadAnew) {
    const std::string written = patterned(2 * kChunk + 5000);
    const std::string replacement = patterned(written.size(), 77);
    const auto path = dir / "backup.download";
    const auto spare = dir / "spare";
    const std::pair<const char*, std::string> cases[] = {
        {"another file renamed over it", replacement},
        {"cut shorter", written.substr(0, kChunk / 2)},
    };
    for (const auto& [change, expected] : cases) {
        SCOPED_TRACE(change);
        std::filesystem::remove(path);
        std::string passedOn;
        FollowingDigest digest(
            path,
            [&](const unsigned char* data, std::size_t n) { passedOn.append(reinterpret_cast<const char*>(data), n); },
            [&] { passedOn.clear(); });
        writeFile(path, written);
        std::this_thread::sleep_for(20ms); // time for the reader to be through the file
        if (expected == replacement) {
            writeFile(spare, replacement);
            ASSERT_EQ(::rename(spare.c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(expected.size())), 0);
        }
        auto result = digest.finish();
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.value(), oneShotSha256(expected));
        EXPECT_TRUE(passedOn == expected) << "the second consumer was not restarted with the digest";
    }
}

TEST_F(FollowingDigestTest, AFileThatNeverAppearsGivesThePlatformsErrorAndNothingHangs) {
    {
        FollowingDigest digest(dir / "never");
        auto result = digest.finish();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), Error(SystemError::posix(ENOENT)));
    }
    // Given up before the writer is done (the transfer failed): the reader stops at once.
    const auto start = std::chrono::steady_clock::now();
    {
        FollowingDigest waiting(dir / "never");
        writeFile(dir / "growing", patterned(kChunk));
        FollowingDigest following(dir / "growing");
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

} // namespace
} // namespace vendaro
