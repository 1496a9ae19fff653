/*
 * Calls write(2) in a loop and drops the bytes each call accepted, retrying after EINTR and
 * returning the errno of any other failure; empty data succeeds without a call.
 */
#include "base/WriteAll.h"

#include <cerrno>
#include <unistd.h>

namespace vendaro {

std::error_code writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return {errno, std::generic_category()};
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

} // namespace vendaro
