#include "files/FollowingReader.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vendaro {

FollowingReader::FollowingReader(std::filesystem::path file, Consume consume, Restart restart)
    : file_(std::move(file)), consume_(std::move(consume)), restart_(std::move(restart)) {
    try {
        reader_ = std::thread([this] { follow(); });
    } catch (const std::system_error&) {
        // No thread to be had: finish() reads the whole file then, as a check without the
        // reader would.
    }
}

FollowingReader::~FollowingReader() {
    if (!reader_.joinable())
        return;
    stopping_ = true;
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
    reader_.join();
}

FollowingReader::Wake FollowingReader::waitForMore() {
    std::unique_lock lock(mutex_);
    // A short sleep rather than a signal from the writer: the writer is another thread of
    // another component (or another process) and need not know it is followed.
    wake_.wait_for(lock, kPollInterval, [&] { return finishing_ || stopping_; });
    if (stopping_)
        return Wake::stopping;
    return finishing_ ? Wake::finishing : Wake::more;
}

void FollowingReader::follow() {
    // The writer creates the file when its transfer starts, which may be a moment from now.
    for (;;) {
        fd_ = UniqueFd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd_.valid())
            break;
        if (errno != ENOENT && errno != EINTR)
            return; // finish() reads the file itself and reports what stops it
        if (const Wake wake = waitForMore(); wake != Wake::more) {
            if (wake == Wake::stopping)
                return;
            // Finishing: the writer is done, so the file is there now or will not be.
            fd_ = UniqueFd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (!fd_.valid())
                return;
            break;
        }
    }
    ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(kFollowChunkSize);
    // A read that finds the end of the file before the writer was done proves nothing: after
    // finishing_ is seen, one more pass to the end is made, and that one is the last.
    bool lastPass = false;
    for (;;) {
        const ssize_t got = ::read(fd_.get(), chunk.get(), kFollowChunkSize);
        if (stopping_)
            return;
        if (got > 0) {
            consume_(chunk.get(), static_cast<std::size_t>(got));
            bytesRead_ += got;
            continue;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            readErrno_ = errno;
            return;
        }
        if (lastPass)
            break;
        switch (waitForMore()) {
        case Wake::stopping:
            return;
        case Wake::finishing:
            lastPass = true;
            break;
        case Wake::more:
            break;
        }
    }
    reachedEnd_ = true;
}

Status FollowingReader::finish() {
    if (reader_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        wake_.notify_all();
        reader_.join();
    }
    if (readErrno_ != 0)
        return SystemError::posix(readErrno_);
    if (reachedEnd_) {
        // The file the reader followed must be the one at the name now, and no longer or
        // shorter than what was read: otherwise it was replaced or cut under the reader.
        struct stat followed {};
        struct stat named {};
        if (::fstat(fd_.get(), &followed) == 0 && ::stat(file_.c_str(), &named) == 0 &&
            followed.st_dev == named.st_dev && followed.st_ino == named.st_ino && named.st_size == bytesRead_)
            return success();
    }
    return readAnew();
}

Status FollowingReader::readAnew() {
    restart_();
    const UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return SystemError::posix(errno);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(kFollowChunkSize);
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk.get(), kFollowChunkSize);
        if (got == 0)
            return success();
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return SystemError::posix(errno);
        }
        consume_(chunk.get(), static_cast<std::size_t>(got));
    }
}

} // namespace vendaro
