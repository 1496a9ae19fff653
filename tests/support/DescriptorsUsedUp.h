#pragma once

#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace vendaro::test {

// While it lives, every open of this process fails with EMFILE (too many open files): the soft
// limit is lowered and the descriptors still free below it are taken. Descriptors open before
// stay usable. Other threads' opens fail too, so hold it only while nothing else of the test
// opens files. Works for root as well, unlike a file without read permission.
class DescriptorsUsedUp {
public:
    // The sanitizers' runtime opens a pipe of its own for some checks (UBSan's vptr check on a
    // type it has not seen yet): with no descriptor left it reports errors that are not there.
    static constexpr bool worksHere() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        return false;
#else
        return true;
#endif
    }

    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256); // few to take, whatever the limit
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd = 0; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken_.push_back(fd);
    }
    ~DescriptorsUsedUp() {
        for (const int fd : taken_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

} // namespace vendaro::test
