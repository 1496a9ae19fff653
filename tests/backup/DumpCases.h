#pragma once

#include <string>
#include <vector>

namespace vendaro::test {

// Dumps as a server may publish them, with the verdict the test must come to: a verdict code
// ("complete", "readable", "damaged:<reason>"), or "damaged" where any reason will do.
struct DumpCase {
    std::string name;
    std::string bytes;
    std::string expected;
};

std::vector<DumpCase> dumpCases();

} // namespace vendaro::test
