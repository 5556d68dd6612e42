#include <string>

#include <gtest/gtest.h>

#include "platform/page_leases.h"

using namespace zolta::platform;
using OrderedJson = nlohmann::ordered_json;

namespace {

OrderedJson request_event(std::string const& id)
{
    return { { "type", "proxy_change_request" }, { "request_id", id }, { "lease", "agent:proxy:" + id } };
}

// Two tabs of a start without a window, each with its event stream open.
class PageLeasesTest : public ::testing::Test {
protected:
    PageLeasesTest()
    {
        leases.track_pages();
        leases.page_opened("tab-a");
        leases.page_opened("tab-b");
    }

    PageLeases leases;
};

}

TEST_F(PageLeasesTest, OnePageTakesAnOfferedLeaseAndSettlesIt)
{
    ASSERT_EQ(leases.offer("agent:proxy:r1", LeaseKind::Request, request_event("r1")), LeaseOffer::Opened);
    auto granted = leases.claim("agent:proxy:r1", "tab-a");
    EXPECT_EQ(granted.state, LeaseClaim::Granted);
    EXPECT_EQ(granted.round, 1u);
    EXPECT_TRUE(granted.taken_now);
    EXPECT_EQ(leases.claim("agent:proxy:r1", "tab-b").state, LeaseClaim::Held);
    // The holder asking again (trying once more after a failure) keeps it; it was not taken anew.
    auto again = leases.claim("agent:proxy:r1", "tab-a");
    EXPECT_EQ(again.state, LeaseClaim::Granted);
    EXPECT_FALSE(again.taken_now);

    EXPECT_FALSE(leases.settle("agent:proxy:r1", "tab-b"));
    EXPECT_TRUE(leases.settle("agent:proxy:r1", "tab-a"));
    EXPECT_EQ(leases.claim("agent:proxy:r1", "tab-b").state, LeaseClaim::Settled);
    EXPECT_FALSE(leases.settle("agent:proxy:r1", "tab-a"));
    // The agent sending it again after it was done changes nothing.
    EXPECT_EQ(leases.offer("agent:proxy:r1", LeaseKind::Request, request_event("r1")), LeaseOffer::Copy);
    EXPECT_EQ(leases.live_count(), 0u);
}

TEST_F(PageLeasesTest, OnlyOfferedKeysAndOpenPagesCanClaim)
{
    EXPECT_EQ(leases.claim("agent:proxy:never-sent", "tab-a").state, LeaseClaim::Unknown);
    ASSERT_EQ(leases.offer("agent:proxy:r1", LeaseKind::Request, request_event("r1")), LeaseOffer::Opened);
    // A page whose event stream is not open would hold it with nobody to notice when it goes: it is told that it
    // is away, to claim again once its stream is back.
    EXPECT_EQ(leases.claim("agent:proxy:r1", "tab-without-stream").state, LeaseClaim::Away);
    EXPECT_EQ(leases.claim_lock("engine-install:cloak", "tab-without-stream").state, LeaseClaim::Away);
    EXPECT_EQ(leases.claim("agent:proxy:r1", "tab-a").state, LeaseClaim::Granted);
}

TEST_F(PageLeasesTest, APageThatGoesGivesItsLeasesToTheOpenPagesAndTheLastOneLeavesThemUnanswered)
{
    ASSERT_EQ(leases.offer("agent:proxy:r1", LeaseKind::Request, request_event("r1")), LeaseOffer::Opened);
    ASSERT_EQ(leases.offer("question:folder-grant:1", LeaseKind::Question, nullptr, "folder-grant"), LeaseOffer::Opened);
    ASSERT_EQ(leases.claim("agent:proxy:r1", "tab-a").state, LeaseClaim::Granted);
    ASSERT_EQ(leases.claim("question:folder-grant:1", "tab-a").state, LeaseClaim::Granted);
    ASSERT_EQ(leases.claim_lock("engine-install:cloak", "tab-a").state, LeaseClaim::Granted);

    // A reload opens the new page's stream before the old one's ends: only the last stream lets the page go.
    leases.page_opened("tab-a");
    EXPECT_TRUE(leases.page_closed("tab-a").reopened.empty());

    auto gone = leases.page_closed("tab-a");
    EXPECT_TRUE(gone.unanswered.empty());
    ASSERT_EQ(gone.reopened.size(), 3u);
    for (auto const& returned : gone.reopened) {
        if (returned.key == "agent:proxy:r1")
            EXPECT_EQ(returned.event, request_event("r1"));
        else
            EXPECT_TRUE(returned.event.is_null()) << returned.key;
    }
    EXPECT_FALSE(leases.page_open("tab-a"));
    EXPECT_EQ(leases.claim("agent:proxy:r1", "tab-a").state, LeaseClaim::Away);
    // The other page takes it, in the same round: it may find the person's answer to the question asked for it.
    auto taken = leases.claim("agent:proxy:r1", "tab-b");
    EXPECT_EQ(taken.state, LeaseClaim::Granted);
    EXPECT_EQ(taken.round, 1u);
    EXPECT_EQ(leases.claim_lock("engine-install:cloak", "tab-b").state, LeaseClaim::Granted);

    // The last page goes: the request is owed its outcome and the lock is forgotten; the question stays open for
    // a page that comes back to it.
    ASSERT_EQ(leases.offer("agent:notes:n1", LeaseKind::Request, request_event("n1")), LeaseOffer::Opened);
    gone = leases.page_closed("tab-b");
    EXPECT_TRUE(gone.reopened.empty());
    ASSERT_EQ(gone.unanswered.size(), 2u);
    EXPECT_EQ(gone.unanswered[0].key, "agent:notes:n1");
    EXPECT_EQ(gone.unanswered[1].key, "agent:proxy:r1");
    EXPECT_EQ(leases.live_count(), 1u);

    // With no page open a request cannot be held; once one is, the agent's copy opens it anew.
    EXPECT_EQ(leases.offer("agent:proxy:r1", LeaseKind::Request, request_event("r1")), LeaseOffer::NoPage);
    leases.page_opened("tab-c");
    EXPECT_EQ(leases.offer("agent:proxy:r1", LeaseKind::Request, request_event("r1")), LeaseOffer::Reopened);
    EXPECT_EQ(leases.claim("agent:proxy:r1", "tab-c").round, 2u);
    EXPECT_EQ(leases.claim("question:folder-grant:1", "tab-c").state, LeaseClaim::Granted);
}

TEST_F(PageLeasesTest, ALockIsTakenByItsClaimAndFreeOnceSettled)
{
    EXPECT_EQ(leases.claim_lock("engine-install:cloak", "tab-a").state, LeaseClaim::Granted);
    EXPECT_EQ(leases.claim_lock("engine-install:cloak", "tab-b").state, LeaseClaim::Held);
    EXPECT_TRUE(leases.settle("engine-install:cloak", "tab-a"));
    EXPECT_EQ(leases.claim_lock("engine-install:cloak", "tab-b").state, LeaseClaim::Granted);
    EXPECT_EQ(leases.finished_count(), 0u);
}

TEST_F(PageLeasesTest, ANewQuestionReplacesTheOpenOneOfItsSlotButNotOneBeingAnswered)
{
    ASSERT_EQ(leases.offer("question:folder-grant:1", LeaseKind::Question, nullptr, "folder-grant"), LeaseOffer::Opened);
    ASSERT_EQ(leases.offer("question:folder-grant:2", LeaseKind::Question, nullptr, "folder-grant"), LeaseOffer::Opened);
    EXPECT_EQ(leases.claim("question:folder-grant:1", "tab-a").state, LeaseClaim::Unknown);
    ASSERT_EQ(leases.claim("question:folder-grant:2", "tab-a").state, LeaseClaim::Granted);
    ASSERT_EQ(leases.offer("question:folder-grant:3", LeaseKind::Question, nullptr, "folder-grant"), LeaseOffer::Opened);
    ASSERT_EQ(leases.offer("question:sensitive-page:4", LeaseKind::Question, nullptr, "sensitive-page"), LeaseOffer::Opened);
    EXPECT_TRUE(leases.settle("question:folder-grant:2", "tab-a"));
    EXPECT_EQ(leases.live_count(), 2u);
}

// A page may claim whatever it likes: only what was offered is held, so ids no agent sent push nothing out.
TEST_F(PageLeasesTest, AFloodOfClaimsHoldsNothingAndLiveLeasesAreNeverPushedOut)
{
    ASSERT_EQ(leases.offer("agent:store:real", LeaseKind::Request, request_event("real")), LeaseOffer::Opened);
    for (int index = 0; index < 10'000; ++index)
        ASSERT_EQ(leases.claim("agent:store:bogus-" + std::to_string(index), "tab-b").state, LeaseClaim::Unknown);
    EXPECT_EQ(leases.live_count(), 1u);
    EXPECT_EQ(leases.claim("agent:store:real", "tab-a").state, LeaseClaim::Granted);

    // Live leases are bounded on their own; finished ones go oldest first.
    for (std::size_t index = 1; index < PageLeases::MAX_LIVE; ++index)
        ASSERT_EQ(leases.offer("agent:store:" + std::to_string(index), LeaseKind::Request, request_event("x")), LeaseOffer::Opened);
    EXPECT_EQ(leases.offer("agent:store:one-too-many", LeaseKind::Request, request_event("x")), LeaseOffer::Full);
    for (std::size_t index = 1; index < PageLeases::MAX_LIVE; ++index)
        ASSERT_TRUE(leases.settle("agent:store:" + std::to_string(index), "tab-b"));
    for (std::size_t index = 0; index < PageLeases::MAX_FINISHED; ++index) {
        auto key = "agent:store:later-" + std::to_string(index);
        ASSERT_EQ(leases.offer(key, LeaseKind::Request, request_event("x")), LeaseOffer::Opened);
        ASSERT_TRUE(leases.settle(key, "tab-b"));
    }
    EXPECT_EQ(leases.finished_count(), PageLeases::MAX_FINISHED);
    EXPECT_EQ(leases.claim("agent:store:real", "tab-b").state, LeaseClaim::Held);
    EXPECT_EQ(leases.claim("agent:store:1", "tab-b").state, LeaseClaim::Unknown);
    EXPECT_EQ(leases.claim("agent:store:later-0", "tab-b").state, LeaseClaim::Settled);
}

TEST(PageLeases, WithoutTrackingEveryPageCountsAsOpen)
{
    // The desktop's window: its one page lives as long as the application.
    PageLeases leases;
    EXPECT_EQ(leases.offer("agent:proxy:r1", LeaseKind::Request, request_event("r1")), LeaseOffer::Opened);
    EXPECT_EQ(leases.claim("agent:proxy:r1", "window").state, LeaseClaim::Granted);
    EXPECT_TRUE(leases.page_closed("window").unanswered.empty());
}

TEST_F(PageLeasesTest, LocksTakeNoPlaceOfRequestsAndAreBoundedOnTheirOwn)
{
    for (std::size_t index = 0; index < PageLeases::MAX_LIVE_LOCKS; ++index)
        ASSERT_EQ(leases.claim_lock("engine-install:e" + std::to_string(index), "tab-a").state, LeaseClaim::Granted);
    EXPECT_EQ(leases.claim_lock("engine-install:one-too-many", "tab-a").state, LeaseClaim::Unknown);
    for (std::size_t index = 0; index < PageLeases::MAX_LIVE; ++index)
        ASSERT_EQ(leases.offer("agent:store:" + std::to_string(index), LeaseKind::Request, request_event("x")), LeaseOffer::Opened);
    EXPECT_EQ(leases.offer("agent:store:one-too-many", LeaseKind::Request, request_event("x")), LeaseOffer::Full);
    // A lock given back leaves its place to another lock, not to a request.
    EXPECT_TRUE(leases.settle("engine-install:e0", "tab-a"));
    EXPECT_EQ(leases.offer("agent:store:one-too-many", LeaseKind::Request, request_event("x")), LeaseOffer::Full);
    EXPECT_EQ(leases.claim_lock("engine-install:e0", "tab-b").state, LeaseClaim::Granted);
}

TEST_F(PageLeasesTest, ARequestNoPageTookGoesToThePagesAgainWhenAskedAgainOrListed)
{
    ASSERT_EQ(leases.offer("agent:proxy:r1", LeaseKind::Request, request_event("r1")), LeaseOffer::Opened);
    ASSERT_EQ(leases.offer("agent:proxy:r2", LeaseKind::Request, request_event("r2")), LeaseOffer::Opened);
    ASSERT_EQ(leases.offer("question:folder-grant:1", LeaseKind::Question, nullptr, "folder-grant"), LeaseOffer::Opened);
    // The pages may have missed a request that none of them took; one a page holds is that page's.
    EXPECT_EQ(leases.offer("agent:proxy:r1", LeaseKind::Request, request_event("r1")), LeaseOffer::Again);
    ASSERT_EQ(leases.claim("agent:proxy:r1", "tab-a").state, LeaseClaim::Granted);
    EXPECT_EQ(leases.offer("agent:proxy:r1", LeaseKind::Request, request_event("r1")), LeaseOffer::Copy);

    // A page that lost events finds the requests it may still take, in the order they came.
    EXPECT_EQ(leases.open_requests("tab-a"), (std::vector<OrderedJson> { request_event("r1"), request_event("r2") }));
    EXPECT_EQ(leases.open_requests("tab-b"), (std::vector<OrderedJson> { request_event("r2") }));
}
