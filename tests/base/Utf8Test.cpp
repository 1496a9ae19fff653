/*
 * Checks two byte-level helpers. isValidUtf8 must accept only well-formed UTF-8, and lowerHex and
 * upperHex must turn a byte buffer into hex digits. Each table row is checked on its own.
 */
#include "base/Utf8.h"
#include "base/Hex.h"

#include <gtest/gtest.h>
#include <string>

namespace vendaro {
namespace {

TEST(Utf8Test, AcceptsWellFormedTextOnly) {
    const struct {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ASCII", "20260301-021500", true},
        {"two bytes", "B\xc3\xbcro", true},
        {"three bytes (euro sign)", "\xe2\x82\xac", true},
        {"four bytes", "/r/\xf0\x9f\x93\x81", true},
        {"last code point", "\xf4\x8f\xbf\xbf", true},
        {"NUL inside", std::string("a\0b", 3), true},
        {"lone continuation byte", "\x80", false},
        {"byte never in UTF-8", "/r/\xff", false},
        {"truncated at the end", "/r/\xc3", false},
        {"truncated before ASCII", "\xe2\x82x", false},
        {"overlong slash", "/r/\xc0\xaf", false},
        {"overlong three bytes", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
    };
    // Streaming the row's name into the failure message shows which input went wrong, because one
    // loop covers every row.
    for (const auto& [name, text, valid] : cases)
        EXPECT_EQ(isValidUtf8(text), valid) << name;
}

TEST(HexTest, TwoDigitsPerByteInEitherCase) {
    // 0x00 and 0x0f check that leading zeros are kept, so each byte yields exactly two digits:
    // four bytes give eight characters.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(lowerHex(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(upperHex(bytes, sizeof bytes), "000FA5FF");
    // A zero length gives an empty string rather than an error.
    EXPECT_EQ(lowerHex(bytes, 0), "");
}

} // namespace
} // namespace vendaro
