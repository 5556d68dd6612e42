#include <gtest/gtest.h>

#include <string>

#include "state/agent_request_claims.h"

using zolta::AgentRequestClaim;
using zolta::AgentRequestClaims;

namespace {

AgentRequestClaims::Clock::time_point const START { std::chrono::hours(1000) };

}

TEST(AgentRequestClaims, OnlyTheFirstClaimOfAnIdWins)
{
    AgentRequestClaims claims;
    EXPECT_EQ(claims.claim("req-1", START), AgentRequestClaim::First);
    EXPECT_EQ(claims.claim("req-1", START), AgentRequestClaim::AlreadyClaimed);
    EXPECT_EQ(claims.claim("req-1", START + std::chrono::hours(23)), AgentRequestClaim::AlreadyClaimed);
    // Ids are told apart exactly: neither case nor a blank makes the same request.
    EXPECT_EQ(claims.claim("REQ-1", START), AgentRequestClaim::First);
    EXPECT_EQ(claims.claim("req-1 ", START), AgentRequestClaim::First);
    EXPECT_EQ(claims.claim("req-2", START), AgentRequestClaim::First);
    EXPECT_EQ(claims.size(), 4u);
}

TEST(AgentRequestClaims, AClaimIsForgottenAfterADay)
{
    AgentRequestClaims claims;
    ASSERT_EQ(claims.claim("old", START), AgentRequestClaim::First);
    ASSERT_EQ(claims.claim("newer", START + std::chrono::hours(12)), AgentRequestClaim::First);

    auto const next_day = START + AgentRequestClaims::KEPT_FOR + std::chrono::seconds(1);
    EXPECT_EQ(claims.claim("newer", next_day), AgentRequestClaim::AlreadyClaimed);
    EXPECT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims.claim("old", next_day), AgentRequestClaim::First);
}

TEST(AgentRequestClaims, KeepsAtMostItsCapacityDroppingTheOldest)
{
    AgentRequestClaims claims;
    for (std::size_t index = 0; index < AgentRequestClaims::CAPACITY; ++index)
        ASSERT_EQ(claims.claim("req-" + std::to_string(index), START), AgentRequestClaim::First);
    EXPECT_EQ(claims.claim("one more", START), AgentRequestClaim::First);
    EXPECT_EQ(claims.size(), AgentRequestClaims::CAPACITY);

    EXPECT_EQ(claims.claim("req-1", START), AgentRequestClaim::AlreadyClaimed);
    EXPECT_EQ(claims.claim("req-0", START), AgentRequestClaim::First);
}

TEST(AgentRequestClaims, TellsLongIdsApartByTheirWholeText)
{
    AgentRequestClaims claims;
    std::string const long_id(1 << 20, 'x');
    EXPECT_EQ(claims.claim(long_id, START), AgentRequestClaim::First);
    EXPECT_EQ(claims.claim(long_id, START), AgentRequestClaim::AlreadyClaimed);
    EXPECT_EQ(claims.claim(long_id.substr(1), START), AgentRequestClaim::First);
}
