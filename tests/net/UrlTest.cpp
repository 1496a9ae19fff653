/*
 * Checks two things about Url through tables. The first is that appending joins a component with
 * exactly one slash and percent-encodes it, so the component stays a single path segment. The
 * second is that host strips the scheme, port and path but keeps the brackets of an IPv6 literal.
 */
#include "net/Url.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vendaro {
namespace {

// Unreserved characters (letters, digits, "-", "_", "~" and dots inside a name) pass unchanged,
// and every other byte becomes %XX in upper-case hex. Multi-byte UTF-8 is encoded byte by byte, so
// "ä" (C3 A4) becomes %C3%A4. A lone "." or ".." is encoded too, while "..." is left as it is.
TEST(UrlTest, AppendingJoinsWithOneSlashAndEncodesEverythingButUnreservedCharacters) {
    // No trailing slash here. The second row starts from a base that has one, to show the joining
    // slash is not doubled.
    const Url base("https://backup.vendaro.de:8443");
    const struct {
        Url base;
        std::vector<std::string> components;
        std::string expected;
    } cases[] = {
        {base, {"backup", "manifest.json"}, "https://backup.vendaro.de:8443/backup/manifest.json"},
        {Url("https://backup.vendaro.de:8443/"), {"backup"}, "https://backup.vendaro.de:8443/backup"},
        {base,
         {"backup", "vendaro_2026-12-06~1.sql.gz"},
         "https://backup.vendaro.de:8443/backup/vendaro_2026-12-06~1.sql.gz"},
        {base,
         {"reports", "2026-12-06T221500", "Tanz Gala.csv"},
         "https://backup.vendaro.de:8443/reports/2026-12-06T221500/Tanz%20Gala.csv"},
        // A component never adds a path level, climbs out of its folder or starts a query.
        {base, {"backup", "../etc/passwd"}, "https://backup.vendaro.de:8443/backup/..%2Fetc%2Fpasswd"},
        {base, {"backup", ".."}, "https://backup.vendaro.de:8443/backup/%2E%2E"},
        {base, {"backup", "."}, "https://backup.vendaro.de:8443/backup/%2E"},
        {base, {"backup", "..."}, "https://backup.vendaro.de:8443/backup/..."},
        {base, {"a/b"}, "https://backup.vendaro.de:8443/a%2Fb"},
        {base, {"a?b=1#c"}, "https://backup.vendaro.de:8443/a%3Fb%3D1%23c"},
        {base, {"100%"}, "https://backup.vendaro.de:8443/100%25"},
        {base, {"a\\b"}, "https://backup.vendaro.de:8443/a%5Cb"},
        {base, {"T\u00e4nze \u2013 Gala"}, "https://backup.vendaro.de:8443/T%C3%A4nze%20%E2%80%93%20Gala"},
        {base, {std::string("a\0b", 3)}, "https://backup.vendaro.de:8443/a%00b"},
    };
    for (const auto& [start, components, expected] : cases) {
        // Each appending returns a new Url, so the const start is copied and reassigned once per
        // component, in order.
        Url url = start;
        for (const auto& component : components)
            url = url.appending(component);
        EXPECT_EQ(url.text(), expected);
    }
}

TEST(UrlTest, HostIsTheNameWithoutSchemePortOrPath) {
    const struct {
        std::string url;
        std::string host;
    } cases[] = {
        {"https://backup.vendaro.de:8443", "backup.vendaro.de"},
        {"https://backup.vendaro.de:8443/", "backup.vendaro.de"},
        {"https://backup.vendaro.de/backup/manifest.json", "backup.vendaro.de"},
        {"https://backup.vendaro.de", "backup.vendaro.de"},
        {"https://127.0.0.1:8443", "127.0.0.1"},
        {"https://[::1]:8443", "[::1]"},
        {"https://[::1]", "[::1]"},
    };
    // "[::1]" keeps its brackets in the host, and only the port after the closing bracket is
    // dropped.
    for (const auto& [url, host] : cases)
        EXPECT_EQ(Url(url).host(), host) << url;
}

} // namespace
} // namespace vendaro
