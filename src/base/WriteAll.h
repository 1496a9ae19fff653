#pragma once

#include <string_view>
#include <system_error>

namespace vendaro {

// Writes all of data to fd, resuming after short writes and signals. The error of the write
// that failed, if one did; the descriptor's position is then unknown.
std::error_code writeAll(int fd, std::string_view data);

} // namespace vendaro
