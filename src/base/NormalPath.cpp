/*
 * Makes a path absolute, then lexically normal, then removes a trailing slash.
 */
#include "base/NormalPath.h"

#include <system_error>

namespace vendaro {

std::filesystem::path normalPath(const std::filesystem::path& path) {
    std::filesystem::path result = path;
    if (!result.is_absolute()) {
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(path, error);
        if (!error)
            result = std::move(absolute);
    }
    result = result.lexically_normal();
    // A trailing slash survives lexically_normal as an empty filename, so "/a/b/" becomes "/a/b";
    // "/" has no relative path and stays.
    if (!result.has_filename() && result.has_relative_path())
        result = result.parent_path();
    return result;
}

} // namespace vendaro
