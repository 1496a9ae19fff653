/*
 * Tests that normalPath gives one absolute spelling per path: it makes relative paths absolute
 * from the working directory and removes repeated slashes, dot parts and trailing slashes.
 */
#include "base/NormalPath.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace vendaro {
namespace {

TEST(NormalPathTest, GivesOneSpellingPerPath) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"/a/b", "/a/b"}, {"/a/b/", "/a/b"}, {"/a//b///", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/c/../b", "/a/b"},
        {"/", "/"},       {"//", "/"},       {"/a/..", "/"},       {"/a/../..", "/"},  {"/a/b/..//", "/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalPath(c.input), std::filesystem::path(c.expected)) << c.input;
}

TEST(NormalPathTest, TakesRelativePathsFromTheCurrentDirectory) {
    const std::filesystem::path current = std::filesystem::current_path();
    // The working directory is taken before the calls, so the expected paths match as long as it
    // does not change.
    EXPECT_EQ(normalPath("x/y/"), current / "x" / "y");
    EXPECT_EQ(normalPath("x/../y"), current / "y");
    EXPECT_EQ(normalPath("."), current);
}

} // namespace
} // namespace vendaro
