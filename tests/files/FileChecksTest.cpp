/*
 * Checks fileSize, sha256Hex and checkDownload on files in a fresh temporary folder, against
 * OpenSSL's one-shot digest of the same content held in memory. Sizes just around kDigestChunkSize
 * show that the chunked digest neither drops nor repeats bytes at chunk edges. checkDownload is
 * expected to compare the announced size first, returning sizeMismatch without reading the
 * content, then compare the hex digest case-insensitively and return hashMismatch. A per-thread
 * read counter from the test support shows that order, and unreadable paths must give the POSIX
 * errno of the failing call.
 */
#include "files/FileChecks.h"
#include "support/TempDir.h"
#include "support/TestData.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>

namespace vendaro {
namespace {

using test::bytesReadByThisThread;
using test::TempDir;
using test::writeFile;

// The reference: OpenSSL's one-shot digest over the whole content in memory.
std::string oneShotSha256(const std::string& content) {
    // Sized for any EVP digest; length receives the actual byte count, 32 for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char byte[3];
    // Each byte becomes two lower-case hex digits; byte has room for the two digits and the
    // terminator, giving 64 characters in all.
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// Content that differs at every position, so a skipped or repeated chunk changes the digest.
std::string patterned(std::size_t size) {
    std::string content(size, '\0');
    // A fixed seed makes the content the same on every run, so a failing size can be reproduced.
    std::uint32_t state = 2463534242u;
    for (auto& c : content) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return content;
}

class FileChecksTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(FileChecksTest, EmptyFileHasSizeZeroAndTheDigestOfNothing) {
    writeFile(dir / "empty", "");
    EXPECT_EQ(fileSize(dir / "empty"), 0);
    const auto digest = sha256Hex(dir / "empty");
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(digest.value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(FileChecksTest, DigestOverChunkBoundariesEqualsTheOneShotDigest) {
    // Pins the chunk size at 1 MiB so that the boundary sizes below fall where their names say.
    EXPECT_EQ(kDigestChunkSize, 1048576u);
    for (const std::size_t size :
         {std::size_t{3}, kDigestChunkSize - 1, kDigestChunkSize, kDigestChunkSize + 1, 3 * kDigestChunkSize + 17}) {
        // Size 3 uses "abc", whose reference digest is pinned at the end, which checks the
        // reference helper itself.
        const std::string content = size == 3 ? std::string("abc") : patterned(size);
        writeFile(dir / "file", content);
        EXPECT_EQ(fileSize(dir / "file"), static_cast<std::int64_t>(size));
        const auto digest = sha256Hex(dir / "file");
        ASSERT_TRUE(digest.ok()) << size;
        EXPECT_EQ(digest.value(), oneShotSha256(content)) << size;
        EXPECT_EQ(digest.value().size(), 64u);
    }
    EXPECT_EQ(oneShotSha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(FileChecksTest, DownloadCheckComparesSizeFirstThenTheDigestInAnyCase) {
    const std::string content = patterned(1000);
    const auto file = dir / "backup.sql.gz";
    writeFile(file, content);
    const std::string digest = oneShotSha256(content);
    std::string upper = digest;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = digest;
    for (std::size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = upper[i];
    std::string wrong = digest;
    // Changes only the last hex digit, between 0 and 1, so the wrong digest stays valid hex and
    // has the right length.
    wrong[63] = wrong[63] == '0' ? '1' : '0';

    const struct {
        std::string name;
        std::filesystem::path file;
        std::int64_t size;
        std::string digest;
        std::optional<AppError> expected; // none: the file passes
    } cases[] = {
        {"matching", file, 1000, digest, std::nullopt},
        {"upper-case digest", file, 1000, upper, std::nullopt},
        {"mixed-case digest", file, 1000, mixed, std::nullopt},
        {"one byte short", file, 1001, digest, AppError::sizeMismatch()},
        {"one byte more", file, 999, digest, AppError::sizeMismatch()},
        {"size wrong and digest wrong", file, 0, wrong, AppError::sizeMismatch()},
        {"missing file", dir / "missing", 1000, digest, AppError::sizeMismatch()},
        {"missing empty file", dir / "missing", 0, oneShotSha256(""), AppError::sizeMismatch()},
        {"a folder", dir.path(), 4096, digest, AppError::sizeMismatch()},
        {"wrong digest", file, 1000, wrong, AppError::hashMismatch()},
        {"digest of another file", file, 1000, oneShotSha256("other"), AppError::hashMismatch()},
        {"empty digest", file, 1000, "", AppError::hashMismatch()},
        {"digest with a trailing space", file, 1000, digest + " ", AppError::hashMismatch()},
    };
    for (const auto& [name, path, size, announced, expected] : cases) {
        // The missing-file rows, including the one announcing size 0, and the folder row all
        // expect sizeMismatch: a path with no readable size never matches, not even zero.
        const Status result = checkDownload(path, size, announced);
        if (!expected) {
            EXPECT_TRUE(result.ok()) << name;
            continue;
        }
        ASSERT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.error(), Error(*expected)) << name << ": " << debugDescription(result.error());
    }
}

TEST_F(FileChecksTest, AWrongSizeIsRejectedWithoutReadingTheFile) {
    const auto file = dir / "large";
    writeFile(file, patterned(4 * kDigestChunkSize));
    const std::int64_t before = bytesReadByThisThread();
    // A negative value means the support code has no counter for this thread, and the read checks
    // below would mean nothing.
    ASSERT_GE(before, 0) << "no read counter for this thread";
    const Status rejected = checkDownload(file, 4 * kDigestChunkSize - 1, oneShotSha256(""));
    EXPECT_FALSE(rejected.ok());
    // Allows a small read but far less than the 4 MiB file, so a digest computed before the size
    // check fails here.
    EXPECT_LT(bytesReadByThisThread() - before, 65536);

    // The counter does see the digest being computed when the size is right.
    const std::int64_t beforeDigest = bytesReadByThisThread();
    // With the size right and the empty-content digest, the whole file has to be digested before
    // the mismatch is known.
    EXPECT_EQ(checkDownload(file, 4 * kDigestChunkSize, oneShotSha256("")).error(), Error(AppError::hashMismatch()));
    EXPECT_GE(bytesReadByThisThread() - beforeDigest, static_cast<std::int64_t>(4 * kDigestChunkSize));
}

TEST_F(FileChecksTest, FilesThatCannotBeReadGiveThePlatformsError) {
    const auto missing = sha256Hex(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), Error(SystemError::posix(ENOENT)));
    EXPECT_EQ(fileSize(dir / "missing"), std::nullopt);

    // A folder opens but cannot be read: the failure comes from the read, not the open.
    const auto folder = sha256Hex(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), Error(SystemError::posix(EISDIR)));
    EXPECT_EQ(fileSize(dir.path()), std::nullopt);
}

} // namespace
} // namespace vendaro
