#pragma once

#include "base/UniqueFd.h"
#include "errors/Result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace vendaro {

// Reads a file while something else writes it, and hands every chunk in order to a consumer
// (a digest, a decompressor). A reader on a thread of its own follows the writer through the
// file: it reads what has been written so far (from the page cache), waits a moment at the end
// of the file for more, and so stays a few chunks behind the writer. Once the writer is done,
// finish() reads the tail only, not the whole file.
//
// What is consumed is what the file holds when the reader gets there: bytes altered on disk
// ahead of the reader change the result. The reader opens the file by name once it appears;
// finish() confirms that the file it followed is still the one at that name and as long as
// what it read. Otherwise (a file replaced or truncated under it, or no reader thread to be
// had) it calls restart and feeds the consumer the file anew from the start.
//
// consume and restart run on the reader's thread until finish() has joined it, then on the
// caller's. Construction, finish() and destruction belong to one thread at a time (any one;
// hand-overs through a queue are fine). Destruction without finish() stops the reader at once.
// Memory: one chunk of kFollowChunkSize.
class FollowingReader {
public:
    static constexpr std::size_t kFollowChunkSize = 64 * 1024;
    static constexpr std::chrono::milliseconds kPollInterval{2};

    using Consume = std::function<void(const unsigned char* data, std::size_t size)>;
    using Restart = std::function<void()>;

    FollowingReader(std::filesystem::path file, Consume consume, Restart restart);
    ~FollowingReader();

    FollowingReader(const FollowingReader&) = delete;
    FollowingReader& operator=(const FollowingReader&) = delete;

    // Call once the writer has written and closed the file: the rest is read, and on success
    // the consumer has seen the whole file as it is at that name now, once, in order. A file
    // that cannot be opened or read gives the platform's error.
    Status finish();

private:
    enum class Wake { more, finishing, stopping };

    void follow();
    Wake waitForMore();
    Status readAnew();

    const std::filesystem::path file_;
    Consume consume_;
    Restart restart_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false; // under mutex_
    std::atomic<bool> stopping_ = false;

    // Reader thread until it is joined; then the caller's.
    UniqueFd fd_;
    int readErrno_ = 0;
    std::int64_t bytesRead_ = 0;
    bool reachedEnd_ = false; // the reader read to the end after finishing_ was set

    std::thread reader_; // last: started once everything it touches is in place
};

} // namespace vendaro
