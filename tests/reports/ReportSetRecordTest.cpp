/*
 * Checks how lists of report set records are encoded to JSON bytes and decoded back, and how
 * reportSets and setReportSets keep the list in settings. Encoding yields no value when any set,
 * path or file name is not valid UTF-8. Decoding is all or nothing: one malformed element, a wrong
 * type, trailing data, deep nesting or bytes that are not UTF-8 make the whole list read as empty.
 * In settings the list is stored as data; a value that cannot be read reads as empty and stays
 * stored until the next write replaces it.
 */
#include "reports/ReportSetRecord.h"
#include "settings/JsonSettingsFile.h"
#include "settings/Settings.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vendaro {
namespace {

// Copies the characters byte for byte, with no terminator, into the Bytes type that the coder
// reads.
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The second path holds quotes, a backslash and a slash that JSON must escape, and has an empty
// file list. The third holds an embedded NUL, kept by giving the string constructor a length of 8.
const std::vector<ReportSetRecord> kRecords = {
    {"20260301-021500", "/home/anna/Downloads/Berichte/2026-03-01_0215", {"a.csv", "b.csv"}},
    {"20260302-080000",
     "/home/anna/Br\xc3\xbc"
     "cke \"neu\"\\/2026-03-02_0800",
     {}},
    {"20260303-235959", std::string("/tmp/x\0y", 8), {"sales_week-1.csv"}},
};

TEST(ReportSetRecordCoding, RoundTripKeepsOrderAndEveryCharacter) {
    const auto encoded = encodeRecords(kRecords);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(decodeRecords(*encoded), kRecords);

    // An empty list encodes as exactly "[]", not as null or an empty buffer.
    const auto empty = encodeRecords({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::string(empty->begin(), empty->end()), "[]");
}

TEST(ReportSetRecordCoding, WritesAnArrayOfObjectsWithExactlyThreeKeys) {
    const auto encoded = encodeRecords(kRecords);
    ASSERT_TRUE(encoded);
    // Parsed with exceptions off, so bad output yields a discarded value and the is_array check
    // fails instead of throwing.
    const auto document = nlohmann::json::parse(encoded->begin(), encoded->end(), nullptr, false);
    ASSERT_TRUE(document.is_array());
    ASSERT_EQ(document.size(), kRecords.size());
    for (const auto& element : document) {
        ASSERT_TRUE(element.is_object());
        // Exactly set, path and files, with no further keys written.
        EXPECT_EQ(element.size(), 3u);
        EXPECT_TRUE(element.at("set").is_string());
        EXPECT_TRUE(element.at("path").is_string());
        EXPECT_TRUE(element.at("files").is_array());
    }
}

TEST(ReportSetRecordCoding, ReadsAnyKeyOrderEscapedSlashesAndExtraKeys) {
    // The keys are out of order, "\/" is an escaped slash that decodes to "/", and the extra key
    // is ignored.
    const auto records = decodeRecords(bytes(R"([{"files":["a.csv"],"extra":1,"path":"\/r\/2026-03-01_0215",)"
                                             R"("set":"20260301-021500"}])"));
    EXPECT_EQ(records, (std::vector<ReportSetRecord>{{"20260301-021500", "/r/2026-03-01_0215", {"a.csv"}}}));
}

TEST(ReportSetRecordCoding, ListDecodesAsAWholeOrNotAtAll) {
    const std::string good = R"({"set":"20260301-021500","path":"/r/a","files":["a.csv"]})";
    // Includes non-arrays, a lone object, elements with missing, null or wrongly typed keys, a
    // file list that is not an array, 100000 levels of nesting, an extra closing bracket and a
    // path that is not UTF-8. Every one of them decodes to an empty list.
    const std::vector<std::string> stored = {
        "",
        "not json",
        "<html></html>",
        "{}",
        good,
        "null",
        "[" + good + ",null]",
        "[" + good + R"(,{"set":"s","path":"/r/b"}])",              // one element without "files"
        "[" + good + R"(,{"set":"s","path":"/r/b","files":null}])", // null for a required key
        "[" + good + R"(,{"set":"s","path":null,"files":[]}])",
        "[" + good + R"(,{"path":"/r/b","files":[]}])",
        "[" + good + R"(,{"set":1,"path":"/r/b","files":[]}])",
        "[" + good + R"(,{"set":"s","path":"/r/b","files":["a.csv",7]}])",
        "[" + good + R"(,{"set":"s","path":"/r/b","files":"a.csv"}])",
        "[" + good + "," + std::string(100000, '[') + std::string(100000, ']') + "]",
        std::string(100000, '['),
        "[" + good + "]]",
        "[{\"set\":\"s\",\"path\":\"/r/\xff\",\"files\":[]}]", // not UTF-8
    };
    for (const std::string& text : stored)
        EXPECT_TRUE(decodeRecords(bytes(text)).empty()) << text.substr(0, 100);
    // The valid element alone decodes, so the failures above come from the added parts.
    EXPECT_EQ(decodeRecords(bytes("[" + good + "]")).size(), 1u);
}

TEST(ReportSetRecordCoding, TextThatIsNotUtf8CannotBeEncoded) {
    // Each byte string is invalid UTF-8 and is placed in turn into the path, the set name and a
    // file name; a bad file name in the second record fails the whole list.
    for (const std::string& bad : {std::string("/r/\xff"), std::string("/r/\xc3"), std::string("/r/\xc0\xaf"),
                                   std::string("/r/\xed\xa0\x80") /* a surrogate */}) {
        EXPECT_FALSE(encodeRecords({{"20260301-021500", bad, {}}})) << "path";
        EXPECT_FALSE(encodeRecords({{bad, "/r/a", {}}})) << "set";
        EXPECT_FALSE(encodeRecords({kRecords[0], {"20260301-021500", "/r/a", {"a.csv", bad}}})) << "file";
    }
    // A valid four-byte sequence still encodes, so the check does not reject all non-ASCII text.
    EXPECT_TRUE(encodeRecords({{"20260301-021500", "/r/\xf0\x9f\x93\x81", {}}})); // 4-byte sequence
}

class ReportSetsSettingTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Settings are backed by a JSON file in a fresh temporary directory for each test.
    JsonSettingsFile store{dir / "settings.json"};
    Settings settings{store, dir / "Downloads"};
};

TEST_F(ReportSetsSettingTest, AbsentReadsEmptyAndWrittenListReadsBack) {
    EXPECT_TRUE(reportSets(settings).empty());
    setReportSets(settings, kRecords);
    EXPECT_EQ(reportSets(settings), kRecords);
    // The list is stored as a data value, not as a string.
    ASSERT_TRUE(settings.dataForKey(Settings::Keys::reportSets)) << "stored as data";

    // A second reader of the same file sees the list, so it was written to disk and not only held
    // in memory.
    JsonSettingsFile reopened(dir / "settings.json");
    Settings again(reopened, dir / "Downloads");
    EXPECT_EQ(reportSets(again), kRecords);
}

TEST_F(ReportSetsSettingTest, UnreadableValueReadsEmptyStaysStoredAndIsReplacedOnWrite) {
    // Valid JSON whose only element lacks "files", so the whole list reads as empty.
    const Bytes broken = bytes(R"([{"set":"20260301-021500","path":"/r/a"}])");
    settings.setObject(Settings::Keys::reportSets, broken);
    EXPECT_TRUE(reportSets(settings).empty());
    // Reading does not repair or remove the bad value.
    EXPECT_EQ(settings.dataForKey(Settings::Keys::reportSets), broken) << "reading leaves it alone";

    setReportSets(settings, {kRecords[0]});
    EXPECT_EQ(reportSets(settings), std::vector<ReportSetRecord>{kRecords[0]});
}

TEST_F(ReportSetsSettingTest, ValueOfAnotherTypeReadsEmpty) {
    // The same text stored as a string instead of data is not decoded at all.
    settings.setObject(Settings::Keys::reportSets, std::string(R"([{"set":"s","path":"/r/a","files":[]}])"));
    EXPECT_TRUE(reportSets(settings).empty());
}

TEST_F(ReportSetsSettingTest, ListThatCannotBeEncodedFailsAndWritesNothing) {
    setReportSets(settings, {kRecords[0]});
    // Encoding fails with illegal_byte_sequence, and the previously stored list is left as it was.
    EXPECT_EQ(setReportSets(settings, {kRecords[0], {"20260302-080000", "/r/\xff", {}}}),
              std::errc::illegal_byte_sequence);
    EXPECT_EQ(reportSets(settings), std::vector<ReportSetRecord>{kRecords[0]});
}

} // namespace
} // namespace vendaro
