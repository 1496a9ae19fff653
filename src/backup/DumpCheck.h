#pragma once

#include "errors/Result.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vendaro {

// Why a backup's gzip stream is not readable.
enum class DumpDamage {
    empty,        // no byte at all
    notGzip,      // does not start as a gzip stream
    truncated,    // ends inside a member (header, compressed data or trailer)
    corrupt,      // the compressed data cannot be decoded
    checksum,     // a member's CRC-32 or length does not match what it decompresses to
    trailingData, // after the last member: something other than zero bytes
};

// The result of testing a backup. "Readable" proves a sound gzip stream, not a database that
// restores; "complete" adds that the text ends with a dump tool's completion line.
struct DumpVerdict {
    std::optional<DumpDamage> damage; // none: every member decompresses and checks out
    bool complete = false;            // only ever with no damage

    bool readable() const { return !damage; }
    friend bool operator==(const DumpVerdict&, const DumpVerdict&) = default;
};

// A few German words for the reason: "Datei ist abgeschnitten".
std::string damageText(DumpDamage damage);
// "lesbar", "lesbar, vollständig" or "beschädigt: " + damageText.
std::string verdictText(const DumpVerdict& verdict);

// The stored form of a verdict ("readable", "complete", "damaged:truncated") and back; a text
// this version does not know gives none.
std::string verdictCode(const DumpVerdict& verdict);
std::optional<DumpVerdict> verdictFromCode(std::string_view code);

// The test of a gzip stream fed to it in pieces, in order: each member decompresses, its
// CRC-32 and length match, and the stream ends cleanly (after the last member only zero bytes,
// which tape and block tools append). The decompressed data is looked at only for its last
// few kilobytes, where pg_dump and mysqldump write their completion lines. Memory: the
// decoder's state and one output buffer, about 150 KiB, whatever the size of the stream.
// One thread at a time.
class DumpCheck {
public:
    DumpCheck();
    ~DumpCheck();

    DumpCheck(const DumpCheck&) = delete;
    DumpCheck& operator=(const DumpCheck&) = delete;

    void consume(const unsigned char* data, std::size_t size);
    // Forgets everything fed so far: the stream starts again.
    void reset();
    // Once the last piece was fed.
    DumpVerdict finish();

private:
    struct Decoder;
    std::unique_ptr<Decoder> decoder_;
};

// Tests a file on disk from start to end; the platform's error when it cannot be read.
Result<DumpVerdict> checkDumpFile(const std::filesystem::path& file);

} // namespace vendaro
