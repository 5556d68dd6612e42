/*
 * Checks the table of open browser sessions kept in the worker state, which maps a profile id to a
 * session id. The tests register, remove and list entries through free functions that take the
 * state, and look at the table directly where the list does not show session ids. Removal accepts
 * either side of a pair and returns the other side. Once the table's lock is broken, the three
 * operations report the same error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/state_fixture.h"
#include "worker/browser_sessions.h"

using namespace zolta;
using Ids = std::vector<std::string>;

namespace {

class BrowserSessionsTest : public StateFixture {
protected:
    void SetUp() override
    {
        // googletest builds a new fixture for each test, so no session carries over from one test
        // to the next.
        state = create_state();
        ASSERT_TRUE(state);
    }

    // A failed listing becomes a list that no test expects, so the comparison fails and prints the
    // marker.
    Ids open_ids() { return list_open_browser_profile_ids(*state).value_or(Ids { "<error>" }); }

    std::shared_ptr<WorkerState> state;
};

TEST_F(BrowserSessionsTest, RegisterReplacesAndListsSorted)
{
    ASSERT_TRUE(register_browser_session(*state, "p2", "p2"));
    ASSERT_TRUE(register_browser_session(*state, "P1", "P1"));
    // "P1" and "p1" are separate keys, and upper case sorts first in byte order. The second
    // registration of "p1" replaces "old" without adding an entry.
    ASSERT_TRUE(register_browser_session(*state, "p1", "old"));
    ASSERT_TRUE(register_browser_session(*state, "p1", "new"));
    EXPECT_EQ(open_ids(), (Ids { "P1", "p1", "p2" }));
    EXPECT_EQ(state->browser_sessions().snapshot()->at("p1"), "new");
}

TEST_F(BrowserSessionsTest, UnregisterByEitherSide)
{
    ASSERT_TRUE(register_browser_session(*state, "profile-a", "session-a"));
    // This session id equals the first profile's key, which makes "profile-a" match two entries.
    ASSERT_TRUE(register_browser_session(*state, "profile-b", "profile-a"));
    ASSERT_TRUE(register_browser_session(*state, "profile-c", "session-c"));

    // The key wins over a session id that happens to equal it.
    EXPECT_EQ(unregister_browser_session(*state, "profile-a").value(), "session-a");
    EXPECT_EQ(open_ids(), (Ids { "profile-b", "profile-c" }));

    EXPECT_EQ(unregister_browser_session(*state, "session-c").value(), "profile-c");
    EXPECT_EQ(open_ids(), Ids { "profile-b" });

    // An id that matches nothing is a success holding an empty optional, not an error, and the
    // table stays as it was.
    auto unknown = unregister_browser_session(*state, "nobody");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, std::nullopt);
    EXPECT_EQ(open_ids(), Ids { "profile-b" });
}

TEST_F(BrowserSessionsTest, BrokenLock)
{
    state->browser_sessions().break_for_testing();
    std::string const broken = "Failed to lock browser sessions";
    EXPECT_EQ(register_browser_session(*state, "a", "a").error(), broken);
    EXPECT_EQ(unregister_browser_session(*state, "a").error(), broken);
    EXPECT_EQ(list_open_browser_profile_ids(*state).error(), broken);
}

}
