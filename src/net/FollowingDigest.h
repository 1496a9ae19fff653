#pragma once

#include "base/UniqueFd.h"
#include "net/Result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace vendaro {

// SHA-256 of a file while something else writes it. A reader on a thread of its own follows
// the writer through the file: it reads what has been written so far (from the page cache),
// waits a moment at the end of the file for more, and so stays a few chunks behind the
// writer. Once the writer is done, finish() reads the tail only, not the whole file.
//
// What is digested is what the file holds when the reader gets there: bytes altered on disk
// ahead of the reader change the digest. The reader opens the file by name once it appears;
// finish() confirms that the file it followed is still the one at that name and as long as
// what it read, and reads the file anew from the start otherwise (a file replaced or
// truncated under it).
//
// Construction, finish() and destruction belong to one thread at a time (any one; hand-overs
// through a queue are fine). Destruction without finish() stops the reader at once. Memory:
// one chunk of kFollowChunkSize.
class FollowingDigest {
public:
    static constexpr std::size_t kFollowChunkSize = 64 * 1024;
    static constexpr std::chrono::milliseconds kPollInterval{2};

    explicit FollowingDigest(std::filesystem::path file);
    ~FollowingDigest();

    FollowingDigest(const FollowingDigest&) = delete;
    FollowingDigest& operator=(const FollowingDigest&) = delete;

    // Call once the writer has written and closed the file: the rest is read and the digest
    // of the whole file comes back as 64 lower-case hex digits, or the platform's error.
    Result<std::string> finish();

private:
    enum class Wake { more, finishing, stopping };

    void follow();
    Wake waitForMore();

    const std::filesystem::path file_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false; // under mutex_
    std::atomic<bool> stopping_ = false;

    // Reader thread until it is joined; then the caller's.
    UniqueFd fd_;
    int readErrno_ = 0;
    std::int64_t bytesRead_ = 0;
    std::string digest_; // hex, once the reader reached the end after finishing_ was set

    std::thread reader_; // last: started once everything it touches is in place
};

} // namespace vendaro
