/*
 * Tests the record that lets the first claim of a request id win and turns repeats away until the
 * claim expires or is pushed out by newer ones. The tests pass the time in themselves, so a day
 * goes by without waiting.
 */
#include <gtest/gtest.h>

#include <string>

#include "state/notice_claims.h"

using zolta::NoticeClaim;
using zolta::NoticeClaims;

namespace {

NoticeClaims::Clock::time_point const START { std::chrono::hours(1000) };

}

TEST(NoticeClaims, OnlyTheFirstClaimOfAnIdWins)
{
    NoticeClaims claims;
    EXPECT_EQ(claims.claim("req-1", START), NoticeClaim::First);
    EXPECT_EQ(claims.claim("req-1", START), NoticeClaim::AlreadyClaimed);
    EXPECT_EQ(claims.claim("req-1", START + std::chrono::hours(23)), NoticeClaim::AlreadyClaimed);
    // Ids are told apart exactly: neither case nor a blank makes the same request.
    EXPECT_EQ(claims.claim("REQ-1", START), NoticeClaim::First);
    EXPECT_EQ(claims.claim("req-1 ", START), NoticeClaim::First);
    EXPECT_EQ(claims.claim("req-2", START), NoticeClaim::First);
    // Repeated claims add no entries: four different ids, four entries.
    EXPECT_EQ(claims.size(), 4u);
}

TEST(NoticeClaims, AClaimIsForgottenAfterADay)
{
    NoticeClaims claims;
    ASSERT_EQ(claims.claim("old", START), NoticeClaim::First);
    ASSERT_EQ(claims.claim("newer", START + std::chrono::hours(12)), NoticeClaim::First);

    auto const next_day = START + NoticeClaims::KEPT_FOR + std::chrono::seconds(1);
    EXPECT_EQ(claims.claim("newer", next_day), NoticeClaim::AlreadyClaimed);
    // Claiming newer also dropped the expired entry, before old was asked for again.
    EXPECT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims.claim("old", next_day), NoticeClaim::First);
}

TEST(NoticeClaims, KeepsAtMostItsCapacityDroppingTheOldest)
{
    NoticeClaims claims;
    for (std::size_t index = 0; index < NoticeClaims::CAPACITY; ++index)
        ASSERT_EQ(claims.claim("req-" + std::to_string(index), START), NoticeClaim::First);
    EXPECT_EQ(claims.claim("one more", START), NoticeClaim::First);
    EXPECT_EQ(claims.size(), NoticeClaims::CAPACITY);

    // With equal times the order of insertion decides, so req-0 was dropped. req-1 is asked about
    // first, because adding req-0 again to a full record pushes out another entry.
    EXPECT_EQ(claims.claim("req-1", START), NoticeClaim::AlreadyClaimed);
    EXPECT_EQ(claims.claim("req-0", START), NoticeClaim::First);
}

TEST(NoticeClaims, TellsLongIdsApartByTheirWholeText)
{
    NoticeClaims claims;
    std::string const long_id(1 << 20, 'x');
    EXPECT_EQ(claims.claim(long_id, START), NoticeClaim::First);
    EXPECT_EQ(claims.claim(long_id, START), NoticeClaim::AlreadyClaimed);
    // One character shorter but otherwise alike: a key cut to a fixed length would take it for the
    // same id.
    EXPECT_EQ(claims.claim(long_id.substr(1), START), NoticeClaim::First);
}
