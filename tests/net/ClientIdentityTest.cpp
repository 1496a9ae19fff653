/*
 * Checks that selectClientIdentity picks, from a list of candidate identities, the one a client
 * should present at a fixed moment. A candidate counts only when its issuer equals "Backup Client
 * CA" exactly and its expiry lies strictly after that moment. Among those, the latest expiry wins,
 * a missing expiry counts as never expiring, and a tie keeps the earlier candidate. Each row runs
 * once, and the result's name, certificate and key must all come from the one expected candidate.
 */
#include "net/ClientIdentity.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vendaro {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A fixed moment rather than the clock, so every expiry below is an exact offset from it: kNow -
// 1s has expired, kNow itself has expired, kNow + 1s is valid.
const Date kNow = sys_days(2026y / December / 6) + 21h;

// Certificate and key are derived from the name, so a result that mixed fields from two candidates
// would fail the checks: "b" yields "cert of b" and "key of b".
IdentityCandidate candidate(std::string name, std::optional<std::string> issuer, std::optional<Date> notAfter) {
    return {{name, "cert of " + name, "key of " + name}, std::move(issuer), notAfter};
}

TEST(ClientIdentityTest, PicksTheValidIdentityThatExpiresLast) {
    const std::string ca = "Backup Client CA";
    // Only the order of these two expiries matters to the cases, not their length.
    const auto nextYear = kNow + days(365);
    const auto inTwoYears = kNow + days(730);
    const struct {
        std::string what;
        std::vector<IdentityCandidate> candidates;
        // std::nullopt means no candidate may be chosen.
        std::optional<std::string> chosen;
    } cases[] = {
        {"later expiry wins", {candidate("a", ca, nextYear), candidate("b", ca, inTwoYears)}, "b"},
        {"later expiry wins when listed first", {candidate("a", ca, inTwoYears), candidate("b", ca, nextYear)}, "a"},
        {"a tie keeps the store's first", {candidate("a", ca, nextYear), candidate("b", ca, nextYear)}, "a"},
        {"expired alone is never used", {candidate("a", ca, kNow - 1s)}, std::nullopt},
        {"expiring right now counts as expired", {candidate("a", ca, kNow)}, std::nullopt},
        {"expired is skipped for a valid one",
         {candidate("old", ca, kNow - days(1)), candidate("new", ca, kNow + 1s)},
         "new"},
        {"unreadable expiry never expires and wins",
         {candidate("dated", ca, inTwoYears), candidate("undated", ca, std::nullopt)},
         "undated"},
        {"two unreadable expiries keep the first",
         {candidate("a", ca, std::nullopt), candidate("b", ca, std::nullopt)},
         "a"},
        {"issuer in other letter case", {candidate("a", "backup client ca", inTwoYears)}, std::nullopt},
        {"issuer with more after it", {candidate("a", "Backup Client CA 2", inTwoYears)}, std::nullopt},
        {"issuer with a trailing space", {candidate("a", "Backup Client CA ", inTwoYears)}, std::nullopt},
        {"issuer as part of a longer name", {candidate("a", "Old Backup Client CA", inTwoYears)}, std::nullopt},
        {"no issuer", {candidate("a", std::nullopt, inTwoYears)}, std::nullopt},
        {"other issuers are ignored however long they last",
         {candidate("foreign", "Backup Client Ca", std::nullopt), candidate("ours", ca, nextYear),
          candidate("none", std::nullopt, inTwoYears)},
         "ours"},
        {"empty store", {}, std::nullopt},
    };
    for (const auto& [what, candidates, chosen] : cases) {
        const auto identity = selectClientIdentity(candidates, kNow);
        // ASSERT stops the whole test at the first mismatch, and it guarantees that chosen holds a
        // value before it is dereferenced below.
        ASSERT_EQ(identity.has_value(), chosen.has_value()) << what;
        if (identity) {
            EXPECT_EQ(identity->name, *chosen) << what;
            EXPECT_EQ(identity->certificatePem, "cert of " + *chosen) << what;
            EXPECT_EQ(identity->privateKeyPem, "key of " + *chosen) << what;
        }
    }
}

} // namespace
} // namespace vendaro
