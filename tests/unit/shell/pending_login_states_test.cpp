/*
 * Tests the store of one-time login states: begin issues one, and consume or consume_link accepts
 * it at most once, provided it matches exactly, is less than 600 seconds old and is among the four
 * newest. The fixture supplies the clock, so expiry is reached by moving a member instead of
 * waiting.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "shell/pending_login_states.h"

using zolta::auth::PendingLoginStates;
using namespace std::chrono_literals;

namespace {

class PendingLoginStatesTest : public ::testing::Test {
protected:
    // Declared before states, whose clock callback reads it through this; advancing it is what
    // makes time pass.
    PendingLoginStates::Clock::time_point now { PendingLoginStates::Clock::now() };
    PendingLoginStates states { [this] { return now; } };
};

TEST_F(PendingLoginStatesTest, AStateIsAcceptedOnceAndOnlyExactly)
{
    auto state = states.begin();
    EXPECT_EQ(state.size(), 43u);
    EXPECT_FALSE(states.consume(state.substr(1)));
    EXPECT_FALSE(states.consume(state + "x"));
    EXPECT_TRUE(states.consume(state));
    EXPECT_FALSE(states.consume(state));
}

TEST_F(PendingLoginStatesTest, OnlyTheFourNewestAreKept)
{
    std::vector<std::string> issued;
    for (int index = 0; index < 5; ++index)
        issued.push_back(states.begin());
    // The fifth begin pushed out the first state. The others are then taken newest first, so
    // acceptance does not depend on the order of issue.
    EXPECT_FALSE(states.consume(issued[0]));
    for (int index = 4; index >= 1; --index)
        EXPECT_TRUE(states.consume(issued[static_cast<std::size_t>(index)])) << index;
}

TEST_F(PendingLoginStatesTest, AStateExpiresAtSixHundredWholeSeconds)
{
    auto young = states.begin();
    auto old = states.begin();
    // An age of 599.999 seconds still passes; one more millisecond makes it 600 and the second
    // state is refused.
    now += 599s + 999ms;
    EXPECT_TRUE(states.consume(young));
    now += 1ms;
    EXPECT_FALSE(states.consume(old));
}

TEST_F(PendingLoginStatesTest, ExpiredStatesDoNotCountAgainstTheCapacity)
{
    states.begin();
    states.begin();
    states.begin();
    // At exactly 600 seconds all three are expired, so the four begun next have the full capacity
    // to themselves.
    now += 600s;
    std::vector<std::string> fresh;
    for (int index = 0; index < 4; ++index)
        fresh.push_back(states.begin());
    for (auto const& state : fresh)
        EXPECT_TRUE(states.consume(state));
}

TEST_F(PendingLoginStatesTest, LinksAreReadByTheirFirstStateMember)
{
    auto first = states.begin();
    auto second = states.begin();
    EXPECT_FALSE(states.consume_link("zolta://cb?token=x"));
    EXPECT_FALSE(states.consume_link("not a link?state=" + first));
    // A wrong first member settles the matter, even with the right one behind it. The refusal does
    // not use up the state, which is accepted on the next line.
    EXPECT_FALSE(states.consume_link("zolta://cb?state=wrong&state=" + first));
    EXPECT_TRUE(states.consume_link("zolta://cb?state=" + first + "&state=wrong"));
    EXPECT_TRUE(states.consume_link("zolta://cb?x=1&st%61te=" + second));
}

TEST_F(PendingLoginStatesTest, ABrokenLockAcceptsNothing)
{
    auto state = states.begin();
    states.entries_for_testing().break_for_testing();
    EXPECT_FALSE(states.consume(state));
    // Even a state begun after the break is refused.
    EXPECT_FALSE(states.consume(states.begin()));
}

TEST_F(PendingLoginStatesTest, ConcurrentDeliveriesOfOneCallbackAcceptItOnce)
{
    auto state = states.begin();
    std::atomic<int> accepted { 0 };
    std::vector<std::jthread> threads;
    for (int index = 0; index < 8; ++index)
        threads.emplace_back([&] {
            if (states.consume_link("zolta://cb?state=" + state))
                ++accepted;
        });
    // Destroying the jthreads joins them, so the count is final before it is read.
    threads.clear();
    EXPECT_EQ(accepted.load(), 1);
}

}
