#include "base/TextEquality.h"

#include <gtest/gtest.h>
#include <string>

namespace vendaro {
namespace {

TEST(TextEqualityTest, CanonicallyEquivalentFormsAreEqual) {
    const struct {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"M\u00fcller", "Mu\u0308ller", true},                     // precomposed ü, decomposed u + diaeresis
        {"2026-12-06_Ta\u0308nze", "2026-12-06_T\u00e4nze", true}, // a set name as it may come back from a file system
        {"\u00c5", "\u212b", true},                                // Å and the angstrom sign
        {"\uac00", "\u1100\u1161", true},                          // Hangul syllable and its jamo
        {"Berichte", "Berichte", true},
        {"", "", true},
        {"Berichte", "berichte", false}, // letter case counts
        {"M\u00fcller", "Muller", false},
        {"M\u00fcller", "M\u00fcllers", false},
        {"\ufb01", "fi", false}, // compatibility, not canonical, equivalence
        {"a", "", false},
    };
    for (const auto& [a, b, equal] : cases) {
        EXPECT_EQ(textEquals(a, b), equal) << a << " / " << b;
        EXPECT_EQ(textEquals(b, a), equal) << b << " / " << a;
    }
}

TEST(TextEqualityTest, CanonicalTextIsTheComposedForm) {
    EXPECT_EQ(canonicalText("Mu\u0308ller"), "M\u00fcller");
    EXPECT_EQ(canonicalText("M\u00fcller"), "M\u00fcller");
    EXPECT_EQ(canonicalText("plain"), "plain");
}

TEST(TextEqualityTest, InvalidUtf8IsComparedByItsBytes) {
    // Two different paths in a legacy encoding must not collapse into the same text.
    const struct {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"M\xfcller", "M\xf6ller", false},       // Latin-1 ü and ö
        {"\xff", "\xfe", false},                 // bytes that never occur in UTF-8
        {"\xff", "\xef\xbf\xbd", false},         // an invalid byte is not the replacement character
        {"\xe2\x82", "\xe2\x82\xac", false},     // a truncated sequence
        {"\xed\xa0\x80", "\xef\xbf\xbd", false}, // an encoded surrogate
        {"M\xfcller", "M\xfcller", true},
        {"\xc3", "\xc3", true},
    };
    for (const auto& [a, b, equal] : cases)
        EXPECT_EQ(textEquals(a, b), equal) << testing::PrintToString(a) << " / " << testing::PrintToString(b);
    EXPECT_EQ(canonicalText("M\xfcller"), "M\xfcller");
    EXPECT_EQ(canonicalText("u\xcc\x88\xff"), "u\xcc\x88\xff");
}

} // namespace
} // namespace vendaro
