#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace vendaro {

// What readRegularFile found: the contents and the file's status (taken from the descriptor
// read, so that a cache key and the contents belong to one file), or the error.
struct RegularFileRead {
    std::error_code error;
    std::string contents;
    struct stat info {};
};

// Reads a regular file of at most maxSize bytes whole. It is opened non-blocking and without
// becoming the controlling terminal, and checked before a byte is read, so that a FIFO or a
// device named by mistake neither blocks nor floods the caller. Errors: the errno of open,
// fstat or read; std::errc::invalid_argument for anything but a regular file;
// std::errc::file_too_large for a file over maxSize. A file that shrinks while it is read
// gives what it held.
RegularFileRead readRegularFile(const std::filesystem::path& path, std::size_t maxSize);

} // namespace vendaro
