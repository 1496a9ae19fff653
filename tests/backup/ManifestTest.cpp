/*
 * Tests Manifest::decode, which turns a JSON body into filename, digest, size and creation time,
 * and validate, which checks those fields. Validation returns a Status carrying
 * AppError::invalidManifest on failure. decode insists on one JSON object with the right value
 * types and ignores other keys, but it does not judge the values. validate applies the filename,
 * digest and size rules, also to names that arrive through JSON escapes.
 */
#include "backup/Manifest.h"

#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vendaro {
namespace {

// 64 lowercase hex characters, the length validate accepts for a digest.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// filename and size are spliced in as raw JSON, so callers pass a quoted string or any other JSON
// value to test types. extra goes before the closing brace and must start with a comma.
std::string document(const std::string& filename, const std::string& size, const std::string& extra = "") {
    return R"({"filename":)" + filename + R"(,"sha256":")" + kDigest + R"(","size":)" + size +
           R"(,"created":"2026-03-01T02:00:00Z")" + extra + "}";
}

// The defaults are a valid digest and size 1, so each validate test varies only one field.
Manifest manifest(std::string filename, std::string sha256 = kDigest, std::int64_t size = 1) {
    return Manifest{std::move(filename), std::move(sha256), size, "2026-03-01T02:00:00Z"};
}

// The error is a variant; this requires the AppError alternative and exactly invalidManifest, not
// just any failure.
bool isInvalidManifest(const Status& status) {
    return !status.ok() && std::holds_alternative<AppError>(status.error()) &&
           std::get<AppError>(status.error()) == AppError::invalidManifest();
}

TEST(ManifestDecode, ReadsAllFourFieldsInAnyOrderIgnoringOtherKeys) {
    // The digest "ABCdef" is too short for validate, yet it decodes as written: decode copies
    // values without checking them.
    const auto decoded = Manifest::decode(R"({"size": 42, "extra": {"nested": [1, 2.5, null]},
        "created": "2026-03-01T02:00:00+01:00", "sha256": "ABCdef", "filename": "db.sql.gz"})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (Manifest{"db.sql.gz", "ABCdef", 42, "2026-03-01T02:00:00+01:00"}));
}

TEST(ManifestDecode, CreatedIsNotCheckedButRequired) {
    // The creation time is free text that validate passes, but the key itself is required.
    const auto decoded = Manifest::decode(R"({"filename":"db.sql.gz","sha256":")" + kDigest +
                                          R"(","size":1,"created":"gestern abend"})");
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(validate(*decoded).ok());
    EXPECT_FALSE(Manifest::decode(R"({"filename":"db.sql.gz","sha256":")" + kDigest + R"(","size":1})"));
}

TEST(ManifestDecode, SizeTakesTheWholeSigned64BitRangeAndNothingElse) {
    // Both int64 limits decode, and "-0" gives 0. The list below rejects one past either limit and
    // any fraction or exponent, even an integral one such as 1e3. It also rejects a size given as
    // a string or any non-number.
    EXPECT_EQ(Manifest::decode(document(R"("a.sql.gz")", "9223372036854775807"))->size, INT64_MAX);
    EXPECT_EQ(Manifest::decode(document(R"("a.sql.gz")", "-9223372036854775808"))->size, INT64_MIN);
    EXPECT_EQ(Manifest::decode(document(R"("a.sql.gz")", "-0"))->size, 0);

    for (const char* size :
         {"9223372036854775808", "18446744073709551615", "99999999999999999999999", "-9223372036854775809", "1.0",
          "1e3", "1E0", "0.5", "\"42\"", "true", "null", "[1]", "{}", "1e400"})
        EXPECT_FALSE(Manifest::decode(document(R"("a.sql.gz")", size))) << size;
}

TEST(ManifestDecode, AnythingButTheRightObjectGivesNone) {
    // 100000 nested arrays as the whole body: it is not an object, so decode must give none.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string valid = document(R"("a.sql.gz")", "1");
    // The bodies cover non-JSON text, JSON that is not an object, and a valid object that is cut,
    // followed by extra text, or repeated. They also cover comments, invalid UTF-8, wrong types or
    // null for a field, and each required key left out.
    const std::vector<std::string> bodies = {
        "",
        " \n",
        "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>",
        "null",
        "[]",
        R"("db.sql.gz")",
        "42",
        deep,
        valid.substr(0, valid.size() - 1), // truncated
        valid + "x",                       // trailing garbage
        valid + valid,                     // two documents
        "// comment\n" + valid,            // comments are not JSON
        "{\"filename\":\"a\xff.sql.gz\",\"sha256\":\"" + kDigest + "\",\"size\":1,\"created\":\"x\"}", // bad UTF-8
        document("null", "1"),
        document("42", "1"),
        document(R"(["a.sql.gz"])", "1"),
        R"({"filename":"a.sql.gz","sha256":null,"size":1,"created":"x"})",
        R"({"filename":"a.sql.gz","sha256":")" + kDigest + R"(","size":1,"created":null})",
        R"({"filename":"a.sql.gz","sha256":")" + kDigest + R"(","created":"x"})",
        R"({"sha256":")" + kDigest + R"(","size":1,"created":"x"})",
        R"({"filename":"a.sql.gz","size":1,"created":"x"})",
    };
    for (const std::string& body : bodies)
        EXPECT_FALSE(Manifest::decode(body)) << body.substr(0, 80);
}

TEST(ManifestDecode, DeepOrHugeContentUnderAnIgnoredKeyDoesNotHurt) {
    // huge is a 16 MiB string (16777216 bytes). Under an unknown key, it and the deep nesting must
    // not stop the four fields from decoding.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string huge = "\"" + std::string(16 * 1024 * 1024, 'x') + "\"";
    for (const std::string& extra : {deep, huge}) {
        const auto decoded = Manifest::decode(document(R"("a.sql.gz")", "7", R"(,"padding":)" + extra));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size, 7);
    }
}

TEST(ManifestValidate, FileNameRules) {
    // 193 letters plus the 7 of ".sql.gz" make 200 bytes, the longest name accepted; one more byte
    // is rejected.
    const std::string max = std::string(193, 'a') + ".sql.gz";
    ASSERT_EQ(max.size(), 200u);
    // Per these cases, a name must end in lowercase ".sql.gz" with something before it, and may
    // not start with '.', '_' or '-'. Spaces, slashes, colons, backslashes, NUL bytes and any
    // non-ASCII character are rejected, whether precomposed, combining or fullwidth.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a.sql.gz", true},
        {"db_daily-dump.sql.gz", true},
        {"Backup.2026-03-01.SQL.sql.gz", true},
        {max, true},
        {"a" + max, false}, // 201
        {"", false},
        {".sql.gz", false},
        {".hidden.sql.gz", false},
        {"_db.sql.gz", false},
        {"-db.sql.gz", false},
        {"db.SQL.GZ", false},
        {"db.sql", false},
        {"db.sql.gz.tmp", false},
        {"db dump.sql.gz", false},
        {"dir/db.sql.gz", false},
        {"../db.sql.gz", false},
        {"..", false},
        {"db:1.sql.gz", false},
        {"db\\x.sql.gz", false},
        {std::string("db\0x.sql.gz", 11), false},
        {std::string("db.sql.gz\0", 10), false},
        {"d\xc3\xbc.sql.gz", false},    // precomposed ü
        {"du\xcc\x88.sql.gz", false},   // u + combining diaeresis
        {"\xef\xbc\xa1.sql.gz", false}, // fullwidth A
    };
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(validate(manifest(name)).ok(), valid) << name;
    // A bare ".sql.gz" fails specifically as invalidManifest.
    EXPECT_TRUE(isInvalidManifest(validate(manifest(".sql.gz"))));
}

TEST(ManifestValidate, DigestRules) {
    // An all-uppercase copy of kDigest, to show that case does not matter.
    std::string upper = kDigest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Rejected are 63 and 65 characters, a non-hex letter, empty, spaces and a NUL. The last case
    // is 64 bytes long, but its first two bytes form one non-hex character.
    const std::vector<std::pair<std::string, bool>> cases = {
        {kDigest, true},
        {upper, true},
        {"9F86d081884C7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00A08", true},
        {kDigest.substr(1), false},
        {kDigest + "0", false},
        {"g" + kDigest.substr(1), false},
        {"", false},
        {std::string(64, ' '), false},
        {std::string("\0", 1) + kDigest.substr(1), false},
        {"\xc3\xa4" + kDigest.substr(2), false}, // two bytes, one letter
    };
    for (const auto& [digest, valid] : cases)
        EXPECT_EQ(validate(manifest("a.sql.gz", digest)).ok(), valid) << digest;
}

TEST(ManifestValidate, SizeMustBePositive) {
    EXPECT_TRUE(validate(manifest("a.sql.gz", kDigest, 1)).ok());
    EXPECT_TRUE(validate(manifest("a.sql.gz", kDigest, INT64_MAX)).ok());
    // Zero and negative sizes fail as invalidManifest, down to INT64_MIN.
    for (std::int64_t size : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN})
        EXPECT_TRUE(isInvalidManifest(validate(manifest("a.sql.gz", kDigest, size)))) << size;
}

TEST(ManifestValidate, EscapedControlAndSeparatorCharactersFromJsonAreRejected) {
    // Each name is legal JSON that unescapes to a NUL, a slash (so "..\/" becomes "../"), a
    // newline or non-ASCII letters. decode accepts them, and validate must reject the unescaped
    // result.
    for (const char* name : {R"("a\u0000.sql.gz")", R"("..\/a.sql.gz")", R"("a\u002fb.sql.gz")", R"("a\n.sql.gz")",
                             R"("\u00fc.sql.gz")", R"("u\u0308.sql.gz")"}) {
        const auto decoded = Manifest::decode(document(name, "1"));
        ASSERT_TRUE(decoded) << name;
        EXPECT_TRUE(isInvalidManifest(validate(*decoded))) << name;
    }
}

} // namespace
} // namespace vendaro
