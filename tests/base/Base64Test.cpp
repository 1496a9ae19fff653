/*
 * Checks base64Encode and base64Decode against known encodings for each padding length, a round
 * trip of all 256 byte values, and that decoding returns no value for texts with a wrong length,
 * misplaced padding, characters outside the standard alphabet or whitespace.
 */
#include "base/Base64.h"

#include <gtest/gtest.h>
#include <string>

namespace vendaro {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(Base64Test, EncodesAndDecodesEveryPaddingLength) {
    const struct {
        std::string plain;
        std::string encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {std::string("\x00\x01\x02\xff", 4), "AAEC/w=="},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), bytesOf(plain)) << encoded;
    }
}

TEST(Base64Test, RoundTripsEveryByteValue) {
    Bytes all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

// The - and _ characters of the URL-safe alphabet are refused, as are spaces and line breaks.
TEST(Base64Test, RejectsTextOutsideTheAlphabetOrLength) {
    for (const std::string text :
         {"Zg=", "Zm9", "Z", "Zm9v!A==", "Zm-v", "Zm_v", "Zg=a", "Zg==Zg==", "====", "Z===", " Zg=", "Zm9v\nYg=="})
        EXPECT_FALSE(base64Decode(text).has_value()) << text;
}

} // namespace
} // namespace vendaro
