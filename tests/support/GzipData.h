#pragma once

#include <string>
#include <string_view>

namespace vendaro::test {

// One gzip member holding text, made with zlib (not the decoder under test).
std::string gzipped(std::string_view text);

// A readable dump of exactly size bytes (at least 100): one small member whose text depends on
// seed, then zero bytes, which a dump may carry after its last member.
std::string readableDump(std::size_t size, char seed);

// SQL text as pg_dump writes it, of about size bytes; with its completion line or cut off
// before it.
std::string sqlDumpText(std::size_t size, bool withCompletionLine);

} // namespace vendaro::test
