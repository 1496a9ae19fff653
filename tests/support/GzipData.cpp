/*
 * Makes gzip test data with zlib: one call compresses a whole string into a single gzip member,
 * another pads such a member with zero bytes to a requested size, and a third builds plain SQL
 * dump text of at least a given size, with or without its completion line.
 */
#include "support/GzipData.h"

#include <algorithm>
#include <stdexcept>
#include <zlib.h>

namespace vendaro::test {

std::string gzipped(std::string_view text) {
    z_stream stream{};
    // Window bits of 16 + MAX_WBITS ask zlib for a gzip header and trailer instead of a zlib
    // header; level 6, memory level 8.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the worst-case output size, plus a margin, so one Z_FINISH call fits;
    // otherwise the result is not Z_STREAM_END and the call throws.
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

std::string readableDump(std::size_t size, char seed) {
    std::string bytes = gzipped(std::string(64, seed));
    // A size smaller than the member leaves the member whole, so the result is never shorter than
    // the member.
    bytes.resize(std::max(size, bytes.size()), '\0');
    return bytes;
}

std::string sqlDumpText(std::size_t size, bool withCompletionLine) {
    std::string text = "--\n-- PostgreSQL database dump\n--\n\nCOPY public.tickets (id, seat, price) FROM stdin;\n";
    // Rows are appended until the text reaches size, so the last row, the end marker and the
    // optional lines make it longer; row 1 is "1\tR1-S50\t5729\n".
    for (std::size_t row = 1; text.size() < size; ++row)
        text += std::to_string(row) + "\tR" + std::to_string(row % 37) + "-S" + std::to_string(row * 7919 % 61) + "\t" +
                std::to_string(row * 104729 % 9000) + "\n";
    // A backslash and period on a line of its own ends the COPY data block.
    text += "\\.\n\n";
    if (withCompletionLine)
        text += "--\n-- PostgreSQL database dump complete\n--\n\n";
    return text;
}

} // namespace vendaro::test
