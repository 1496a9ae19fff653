/*
 * Tests the two steps a report manifest goes through: decodeManifest, which turns JSON text into a
 * ReportManifest or gives none when the shape is wrong, and validate, which applies the set-name,
 * file-count, file-name, digest and size rules to an already decoded value. The JSON helpers
 * splice raw text so a test can put a wrong type or token into one field. The struct helpers build
 * manifests directly so validation cases skip decoding altogether.
 */
#include "reports/ReportManifest.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vendaro {
namespace {

// A well-formed 64-character lowercase hex digest used by every helper, so that only the field a
// case changes can make it fail.
const std::string kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Name and size are spliced in as raw JSON, so callers pass a quoted name such as "a.csv" with its
// quotes, or a bare token like null or 7 to test a wrong type. Extra is appended after the digest,
// for example ,"rows":5.
std::string fileObject(const std::string& name, const std::string& size = "10", const std::string& extra = "") {
    return R"({"name":)" + name + R"(,"size":)" + size + R"(,"sha256":")" + kDigest + "\"" + extra + "}";
}

// Set is raw JSON as well (the default carries its own quotes), and files may be any JSON text, so
// "null" or "{}" test a files field of the wrong type.
std::string manifestBody(const std::string& files, const std::string& set = R"("20260301-021500")") {
    return R"({"set":)" + set + R"(,"created":"2026-03-01T02:15:00Z","files":)" + files + "}";
}

// The default size of 10 and the default digest both pass validation, and rows is left empty.
ReportManifest::File file(std::string name, std::string sha256 = kDigest, std::int64_t size = 10) {
    return ReportManifest::File{std::move(name), std::nullopt, size, std::move(sha256)};
}

ReportManifest manifest(std::vector<ReportManifest::File> files, std::string set = "20260301-021500") {
    return ReportManifest{std::move(set), "2026-03-01T02:15:00Z", std::move(files)};
}

// True only for an error holding exactly AppError::invalidReportManifest, which tells rule
// failures apart from other errors such as tooManyReportFiles.
bool isInvalidReportManifest(const Status& status) {
    return !status.ok() && std::holds_alternative<AppError>(status.error()) &&
           std::get<AppError>(status.error()) == AppError::invalidReportManifest();
}

TEST(ReportManifestDecode, ReadsFieldsInServerOrderWithOptionalRows) {
    // Keys come in any order, unknown keys such as comment and server are skipped, rows null reads
    // as no rows, and created is kept as given. The digest "ABC" decodes here because decoding
    // checks shape, not rules.
    const auto decoded = decodeManifest(R"({"files":[
        {"sha256":"ABC","size":3,"name":"b.csv","rows":12,"comment":"ignored"},
        {"name":"a.csv","size":9223372036854775807,"sha256":"def","rows":null},
        {"name":"c.csv","size":1,"sha256":"0"}],
        "created":"not a date","set":"20260301-021500","server":{"version":[1,2]}})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->set, "20260301-021500");
    EXPECT_EQ(decoded->created, "not a date");
    // File members are in the order name, rows, size, sha256, so {"b.csv", 12, 3, "ABC"} has 12
    // rows and size 3.
    EXPECT_EQ(decoded->files, (std::vector<ReportManifest::File>{{"b.csv", 12, 3, "ABC"},
                                                                 {"a.csv", std::nullopt, INT64_MAX, "def"},
                                                                 {"c.csv", std::nullopt, 1, "0"}}));
}

TEST(ReportManifestDecode, EmptyFileListDecodesAndValidates) {
    const auto decoded = decodeManifest(manifestBody("[]"));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->files.empty());
    EXPECT_TRUE(validate(*decoded).ok());
}

TEST(ReportManifestDecode, AnythingButTheRightShapeGivesNone) {
    // 100000 nested brackets, used alone and inside the files array, must give none like any other
    // bad body.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string good = fileObject(R"("a.csv")");
    // Refused shapes: empty text, an HTML error page, a wrong top-level type, a missing first
    // brace, a trailing bracket, files not an array of objects, set null or a number, any of set,
    // created or files missing, created null, name not a string, a file field missing, sha256 null
    // or an array, and bytes that are not UTF-8.
    const std::vector<std::string> bodies = {
        "",
        "<html><head><title>503 Service Unavailable</title></head></html>",
        "null",
        R"(["20260301-021500"])",
        deep,
        std::string(100000, '{'),
        manifestBody("[" + good + "]").substr(1),
        manifestBody("[" + good + "]") + "]",
        manifestBody("null"),
        manifestBody("{}"),
        manifestBody(R"("a.csv")"),
        manifestBody("[" + good + ",null]"),
        manifestBody("[" + good + ",[]]"),
        manifestBody("[" + good + "," + deep + "]"),
        manifestBody("[" + good + "]", "null"),
        manifestBody("[" + good + "]", "20260301021500"),
        R"({"set":"20260301-021500","files":[]})",
        R"({"created":"x","files":[]})",
        R"({"set":"20260301-021500","created":"x"})",
        R"({"set":"20260301-021500","created":null,"files":[]})",
        manifestBody("[" + fileObject("null") + "]"),
        manifestBody("[" + fileObject("7") + "]"),
        manifestBody(R"([{"size":1,"sha256":"00"}])"),
        manifestBody(R"([{"name":"a.csv","sha256":"00"}])"),
        manifestBody(R"([{"name":"a.csv","size":1}])"),
        manifestBody(R"([{"name":"a.csv","size":1,"sha256":null}])"),
        manifestBody(R"([{"name":"a.csv","size":1,"sha256":["00"]}])"),
        "{\"set\":\"2026\xc0\xaf"
        "0301-02150\",\"created\":\"x\",\"files\":[]}", // overlong "/", not UTF-8
    };
    // Only the first 100 characters are printed, so a failing deep body does not flood the output.
    for (const std::string& body : bodies)
        EXPECT_FALSE(decodeManifest(body)) << body.substr(0, 100);
}

TEST(ReportManifestDecode, NumbersMustBe64BitSignedIntegers) {
    // 9223372036854775808 is one above INT64_MAX and -9223372036854775809 one below INT64_MIN.
    // Quoted numbers, fractions, exponents, booleans and arrays are refused for both size and
    // rows.
    for (const char* number : {"\"10\"", "10.0", "1e1", "-1.5", "9223372036854775808", "18446744073709551616",
                               "123456789012345678901234567890", "-9223372036854775809", "true", "[]"}) {
        EXPECT_FALSE(decodeManifest(manifestBody("[" + fileObject(R"("a.csv")", number) + "]"))) << "size " << number;
        EXPECT_FALSE(decodeManifest(
            manifestBody("[" + fileObject(R"("a.csv")", "1", R"(,"rows":)" + std::string(number)) + "]")))
            << "rows " << number;
    }
    // INT64_MIN itself decodes in both fields; validate then refuses it, since a size must be
    // positive.
    const auto decoded = decodeManifest(
        manifestBody("[" + fileObject(R"("a.csv")", "-9223372036854775808", R"(,"rows":-9223372036854775808)") + "]"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->files[0].size, INT64_MIN);
    EXPECT_EQ(decoded->files[0].rows, INT64_MIN);
    EXPECT_TRUE(isInvalidReportManifest(validate(*decoded)));
}

TEST(ReportManifestDecode, HugeManifestDecodesCompletelyAndIsRefusedByItsCount) {
    std::string files = "[";
    for (int i = 0; i < 100000; ++i)
        files += (i ? "," : "") + fileObject("\"f" + std::to_string(i) + ".csv\"");
    files += "]";
    const auto decoded = decodeManifest(manifestBody(files));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->files.size(), 100000u);
    EXPECT_EQ(decoded->files.back().name, "f99999.csv");

    // The count decides before any file rule: at the limit a set is fine, one more is refused.
    for (const auto& [count, ok] : {std::pair{std::size_t{10000}, true}, {10001, false}, {100000, false}}) {
        ReportManifest manifest = *decoded;
        manifest.files.resize(count);
        const Status status = validate(manifest);
        EXPECT_EQ(status.ok(), ok) << count;
        if (!ok) {
            EXPECT_EQ(std::get<AppError>(status.error()),
                      AppError::tooManyReportFiles(static_cast<std::int64_t>(count), 10000))
                << count;
        }
    }
}

TEST(ReportManifestValidate, SetNameForm) {
    // The set name is eight ASCII digits, a hyphen and six ASCII digits. The 15-byte case with a
    // trailing NUL has the right length, so it fails only because NUL is not a digit, and
    // non-ASCII digits fail the same way.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"20260301-021500", true},
        {"00000000-000000", true},
        {"99999999-999999", true}, // no calendar check
        {"20260301-02150", false},
        {"20260301-0215000", false},
        {"20260301_021500", false},
        {"202603010021500", false},
        {"2026030a-021500", false},
        {"20260301-02150x", false},
        {"2026-0301021500", false},
        {"", false},
        {"../../../../etc", false},
        {"20260301/021500", false},
        {std::string("20260301-02150\0", 15), false},
        {"\xd9\xa2\xd9\xa0"
         "260301-021500",
         false},                               // Arabic-Indic digits
        {"2026030\xef\xbc\x91-021500", false}, // fullwidth 1
        {"20260301-02150"
         "0\xcc\x81",
         false}, // combining accent on the last digit
    };
    for (const auto& [set, valid] : cases)
        EXPECT_EQ(validate(manifest({file("a.csv")}, set)).ok(), valid) << set;
    // The set name is checked even when the file list is empty.
    EXPECT_TRUE(isInvalidReportManifest(validate(manifest({}, "2026-03-01"))));
}

TEST(ReportManifestValidate, FileNameRules) {
    // 196 characters plus ".csv" gives the longest name allowed, 200 characters; one more is
    // refused.
    const std::string max = std::string(196, 'x') + ".csv";
    ASSERT_EQ(max.size(), 200u);
    // A name starts with an ASCII letter or digit, may hold letters, digits, dots, hyphens and
    // underscores, and ends in exactly lowercase ".csv". Spaces, tabs, NUL, slashes and non-ASCII
    // letters are refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"x.csv", true},
        {"sales_week-1.csv", true},
        {"X.Y.csv", true},
        {max, true},
        {"x" + max, false},
        {"", false},
        {".csv", false},
        {".hidden.csv", false},
        {"-x.csv", false},
        {"_x.csv", false},
        {"x y.csv", false},
        {"\xc3\xbc.csv", false},  // ü
        {"u\xcc\x88.csv", false}, // u + combining diaeresis
        {"x.CSV", false},
        {"x.csv.txt", false},
        {"x.csv/", false},
        {"../x.csv", false},
        {"a/x.csv", false},
        {"..", false},
        {std::string("x\0.csv", 6), false},
        {"x\t.csv", false},
    };
    // Each name is checked alongside a valid first file, so a bad name is caught in any position.
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(validate(manifest({file("ok.csv"), file(name)})).ok(), valid) << name;
}

// Duplicates are caught ignoring case and even when another file stands between them.
TEST(ReportManifestValidate, NamesMustDifferIgnoringCase) {
    EXPECT_TRUE(validate(manifest({file("a.csv"), file("b.csv")})).ok());
    EXPECT_TRUE(isInvalidReportManifest(validate(manifest({file("a.csv"), file("A.csv")}))));
    EXPECT_TRUE(isInvalidReportManifest(validate(manifest({file("Sales.csv"), file("b.csv"), file("sALES.csv")}))));
    EXPECT_TRUE(isInvalidReportManifest(validate(manifest({file("a.csv"), file("a.csv")}))));
}

TEST(ReportManifestValidate, DigestAndSizeRules) {
    std::string upper = kDigest;
    for (char& c : upper)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    // Uppercase hex is accepted.
    EXPECT_TRUE(validate(manifest({file("a.csv", upper)})).ok());
    // A digest must be exactly 64 hex characters: one fewer, one more, a non-hex letter, empty or
    // all hyphens is refused.
    for (const std::string& digest :
         {kDigest.substr(1), kDigest + "a", "g" + kDigest.substr(1), std::string(), std::string(64, '-')})
        EXPECT_TRUE(isInvalidReportManifest(validate(manifest({file("a.csv", digest)})))) << digest;
    // Zero, negative and INT64_MIN sizes are all refused.
    for (std::int64_t size : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN})
        EXPECT_TRUE(isInvalidReportManifest(validate(manifest({file("a.csv", kDigest, size)})))) << size;
}

TEST(ReportManifestValidate, RowsAndCreatedAreNotChecked) {
    // Validate ignores rows and created: an empty created and negative rows still pass.
    ReportManifest value = manifest({file("a.csv")});
    value.created = "";
    value.files[0].rows = -5;
    EXPECT_TRUE(validate(value).ok());
}

} // namespace
} // namespace vendaro
