#pragma once

#include "errors/Result.h"
#include "files/FollowingReader.h"

#include <filesystem>
#include <memory>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vendaro {

// SHA-256 of a file while something else writes it: a FollowingReader (see there for how it
// follows the writer and what it guarantees) feeds a digest, so that once the writer is done
// finish() reads the tail only, not the whole file.
//
// Another consumer of the same bytes (a test of the gzip stream) can ride along: it is fed
// every chunk right after the digest, on the same thread, and restarted with it, so the file is
// read once for both and one reader thread does it. It has seen the whole file, once, in order,
// exactly when finish() succeeds; it must outlive this object.
//
// Construction, finish() and destruction belong to one thread at a time (any one; hand-overs
// through a queue are fine). Destruction without finish() stops the reader at once. Memory:
// one chunk of kFollowChunkSize.
class FollowingDigest {
public:
    static constexpr std::size_t kFollowChunkSize = FollowingReader::kFollowChunkSize;
    static constexpr std::chrono::milliseconds kPollInterval = FollowingReader::kPollInterval;

    explicit FollowingDigest(std::filesystem::path file);
    FollowingDigest(std::filesystem::path file, FollowingReader::Consume alsoConsume,
                    FollowingReader::Restart alsoRestart);
    ~FollowingDigest();

    FollowingDigest(const FollowingDigest&) = delete;
    FollowingDigest& operator=(const FollowingDigest&) = delete;

    // Call once the writer has written and closed the file: the rest is read and the digest
    // of the whole file comes back as 64 lower-case hex digits, or the platform's error.
    Result<std::string> finish();

private:
    struct ContextFree {
        void operator()(EVP_MD_CTX* context) const;
    };

    void restart();

    std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
    bool contextFailed_ = false;
    FollowingReader::Consume alsoConsume_;
    FollowingReader::Restart alsoRestart_;
    FollowingReader reader_; // last: its thread feeds context_
};

} // namespace vendaro
