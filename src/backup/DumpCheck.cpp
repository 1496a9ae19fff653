#include "backup/DumpCheck.h"

#include "base/UniqueFd.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

namespace vendaro {

namespace {

// ISA-L's inflate: several times as fast as zlib's here, and checks CRC-32 and length itself.
constexpr std::size_t kOutputSize = 64 * 1024;
// Where a dump tool's completion line must be: within the last few kilobytes of the text
// (pg_dump 17 writes a \unrestrict line after it).
constexpr std::size_t kTailSize = 4096;

constexpr unsigned char kGzipMagic = 0x1f;

constexpr std::array<std::string_view, 3> kCompletionLines = {
    "-- PostgreSQL database dump complete",
    "-- PostgreSQL database cluster dump complete",
    "-- Dump completed",
};

constexpr std::array<std::pair<DumpDamage, std::string_view>, 6> kDamageCodes = {{
    {DumpDamage::empty, "empty"},
    {DumpDamage::notGzip, "notGzip"},
    {DumpDamage::truncated, "truncated"},
    {DumpDamage::corrupt, "corrupt"},
    {DumpDamage::checksum, "checksum"},
    {DumpDamage::trailingData, "trailingData"},
}};

} // namespace

std::string damageText(DumpDamage damage) {
    switch (damage) {
    case DumpDamage::empty:
        return "Datei ist leer";
    case DumpDamage::notGzip:
        return "keine gzip-Datei";
    case DumpDamage::truncated:
        return "Datei ist abgeschnitten";
    case DumpDamage::corrupt:
        return "komprimierte Daten fehlerhaft";
    case DumpDamage::checksum:
        return "entpackte Daten fehlerhaft"; // the CRC-32 over the unpacked data does not match
    case DumpDamage::trailingData:
        return "fremde Daten am Ende";
    }
    return "unbekannter Fehler";
}

std::string verdictText(const DumpVerdict& verdict) {
    if (verdict.damage)
        return "beschädigt: " + damageText(*verdict.damage);
    return verdict.complete ? "lesbar, vollständig" : "lesbar";
}

std::string verdictCode(const DumpVerdict& verdict) {
    if (!verdict.damage)
        return verdict.complete ? "complete" : "readable";
    for (const auto& [damage, code] : kDamageCodes)
        if (damage == *verdict.damage)
            return "damaged:" + std::string(code);
    return "damaged";
}

std::optional<DumpVerdict> verdictFromCode(std::string_view code) {
    if (code == "readable")
        return DumpVerdict{};
    if (code == "complete")
        return DumpVerdict{.complete = true};
    constexpr std::string_view damagedPrefix = "damaged:";
    if (code.starts_with(damagedPrefix)) {
        for (const auto& [damage, name] : kDamageCodes)
            if (name == code.substr(damagedPrefix.size()))
                return DumpVerdict{.damage = damage};
    }
    return std::nullopt;
}

struct DumpCheck::Decoder {
    enum class Phase {
        start,          // nothing fed yet
        inMember,       // inside a member: header, data or trailer
        betweenMembers, // a member ended; the next byte decides
        zeros,          // padding after the last member
    };

    Decoder() { restart(); }

    void restart() {
        phase = Phase::start;
        damage.reset();
        members = 0;
        tail.clear();
    }

    void beginMember() {
        isal_inflate_reset(&state);
        state.crc_flag = ISAL_GZIP;
        phase = Phase::inMember;
    }

    void keepTail(const unsigned char* data, std::size_t size) {
        if (size >= kTailSize) {
            tail.assign(reinterpret_cast<const char*>(data) + size - kTailSize, kTailSize);
            return;
        }
        tail.append(reinterpret_cast<const char*>(data), size);
        if (tail.size() > kTailSize)
            tail.erase(0, tail.size() - kTailSize);
    }

    DumpDamage damageFor(int result) const {
        switch (result) {
        case ISAL_INVALID_WRAPPER:
        case ISAL_UNSUPPORTED_METHOD:
            // Not a gzip header where the next member would start: the stream goes on with
            // something else.
            return members == 0 ? DumpDamage::notGzip : DumpDamage::trailingData;
        case ISAL_INCORRECT_CHECKSUM:
            return DumpDamage::checksum;
        default:
            return DumpDamage::corrupt;
        }
    }

    // Decodes as much of the input as belongs to the current member; returns what is left.
    std::size_t inflateMember(const unsigned char* data, std::size_t size) {
        state.next_in = const_cast<unsigned char*>(data);
        state.avail_in = static_cast<std::uint32_t>(size);
        for (;;) {
            state.next_out = output.get();
            state.avail_out = kOutputSize;
            const int result = isal_inflate(&state);
            keepTail(output.get(), kOutputSize - state.avail_out);
            if (result < 0) {
                damage = damageFor(result);
                return 0;
            }
            if (state.block_state == ISAL_BLOCK_FINISH) {
                ++members;
                phase = Phase::betweenMembers;
                return state.avail_in;
            }
            if (state.avail_in == 0 && state.avail_out != 0)
                return 0; // all taken; the member goes on in the next piece
        }
    }

    void consume(const unsigned char* data, std::size_t size) {
        // Bounded pieces: the decoder counts its input in 32 bits.
        constexpr std::size_t kMaxPiece = 1u << 30;
        while (size > 0 && !damage) {
            const std::size_t piece = std::min(size, kMaxPiece);
            const std::size_t left = consumePiece(data, piece);
            data += piece - left;
            size -= piece - left;
        }
    }

    std::size_t consumePiece(const unsigned char* data, std::size_t size) {
        switch (phase) {
        case Phase::start:
        case Phase::betweenMembers:
            // The decoder judges a header only once it has all of it; a stream that does not
            // even start like one is told at its first byte.
            if (phase == Phase::betweenMembers && data[0] == 0)
                phase = Phase::zeros;
            else if (data[0] != kGzipMagic)
                damage = members == 0 ? DumpDamage::notGzip : DumpDamage::trailingData;
            else
                beginMember();
            return size;
        case Phase::zeros:
            for (std::size_t i = 0; i < size; ++i)
                if (data[i] != 0) {
                    damage = DumpDamage::trailingData;
                    return 0;
                }
            return 0;
        case Phase::inMember:
            return inflateMember(data, size);
        }
        return 0;
    }

    DumpVerdict finish() const {
        if (damage)
            return {.damage = damage};
        if (phase == Phase::start)
            return {.damage = DumpDamage::empty};
        if (phase == Phase::inMember)
            return {.damage = DumpDamage::truncated};
        bool complete = false;
        for (const std::string_view line : kCompletionLines)
            complete = complete || tail.find(line) != std::string::npos;
        return {.complete = complete};
    }

    inflate_state state{};
    const std::unique_ptr<unsigned char[]> output = std::make_unique_for_overwrite<unsigned char[]>(kOutputSize);
    Phase phase = Phase::start;
    std::optional<DumpDamage> damage;
    std::size_t members = 0;
    std::string tail;
};

DumpCheck::DumpCheck() : decoder_(std::make_unique<Decoder>()) {
    isal_inflate_init(&decoder_->state);
}

DumpCheck::~DumpCheck() = default;

void DumpCheck::consume(const unsigned char* data, std::size_t size) {
    decoder_->consume(data, size);
}

void DumpCheck::reset() {
    decoder_->restart();
}

DumpVerdict DumpCheck::finish() {
    return decoder_->finish();
}

Result<DumpVerdict> checkDumpFile(const std::filesystem::path& file) {
    const UniqueFd file_(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_.valid())
        return SystemError::posix(errno);
    const int fd = file_.get();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr std::size_t kChunk = 1024 * 1024;
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
    DumpCheck check;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.get(), kChunk);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return SystemError::posix(errno);
        }
        check.consume(chunk.get(), static_cast<std::size_t>(got));
    }
    return check.finish();
}

} // namespace vendaro
