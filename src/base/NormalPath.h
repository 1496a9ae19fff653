#pragma once

#include <filesystem>

namespace vendaro {

// One spelling for a path when paths are compared or shown: absolute (a relative path is taken
// from the current directory; kept relative when that cannot be read), lexically normal ("."
// and ".." and repeated slashes resolved without asking the file system) and without a
// trailing slash, so "/a/b/" and "/a/./b" are both "/a/b". "/" stays "/".
std::filesystem::path normalPath(const std::filesystem::path& path);

} // namespace vendaro
