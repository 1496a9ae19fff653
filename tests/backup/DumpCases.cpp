/*
 * Builds the table of gzip dumps, each with the verdict the dump check must reach, for the
 * DumpCheck tests. A complete gzipped SQL dump is the base. From it come copies cut at the header,
 * data and trailer, copies with one flipped bit, and two members joined end to end. Others have
 * zeros or text appended, and some inputs are not gzip at all.
 */
#include "DumpCases.h"

#include "support/GzipData.h"
#include "support/TestData.h"

namespace vendaro::test {

std::vector<DumpCase> dumpCases() {
    // The true flag gives a dump that ends in a completion line; the "withoutCompletionLine" case
    // below uses the same size with false, so it is only "readable".
    const std::string whole = gzipped(sqlDumpText(300000, true));
    const std::string first = gzipped(sqlDumpText(50000, false));
    // Copies whole and XORs 0x10 into one byte, toggling a single bit. With gzip's 8-byte trailer
    // (CRC32, then length), offset size()-6 falls inside the CRC and size()-1 falls inside the
    // length, so both should fail as a checksum.
    const auto flipped = [&](std::size_t offset) {
        std::string bytes = whole;
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x10);
        return bytes;
    };
    // A gzip header is at least 10 bytes, so a 6-byte prefix ends inside it. size()-3 ends inside
    // the trailer. secondMemberCut drops the last 20 bytes of the second member, so the first
    // member is whole but the stream is still truncated.
    return {
        {"whole", whole, "complete"},
        {"withoutCompletionLine", gzipped(sqlDumpText(300000, false)), "readable"},
        {"notSql", gzipped(patternBytes(200000, 'x')), "readable"},
        {"cutInHeader", whole.substr(0, 6), "damaged:truncated"},
        {"cutInDeflateData", whole.substr(0, whole.size() / 2), "damaged:truncated"},
        {"cutInTrailer", whole.substr(0, whole.size() - 3), "damaged:truncated"},
        {"flippedDataByte", flipped(whole.size() / 2), "damaged"},
        {"flippedCrc", flipped(whole.size() - 6), "damaged:checksum"},
        {"flippedLength", flipped(whole.size() - 1), "damaged:checksum"},
        {"twoMembers", first + whole, "complete"},
        {"secondMemberCut", whole + first.substr(0, first.size() - 20), "damaged:truncated"},
        {"trailingZeros", whole + std::string(4096, '\0'), "complete"},
        {"trailingGarbage", whole + "garbage\n", "damaged:trailingData"},
        {"garbageAfterZeros", whole + std::string(100, '\0') + "x", "damaged:trailingData"},
        {"plainSqlNotGzip", sqlDumpText(5000, true), "damaged:notGzip"},
        {"shortNotGzip", "hello", "damaged:notGzip"},
        {"gzipMagicThenGarbage", whole + "\x1f garbage after the magic byte", "damaged:trailingData"},
    };
}

} // namespace vendaro::test
