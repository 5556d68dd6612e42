#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/freed_memory.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

// The returner hands free pages back once large requests have stopped ending for a moment, once for all of
// them, and not while nothing large has ended.

namespace {

// The returner's thread only sleeps and counts, so even an instrumented build needs little more time.
std::chrono::milliseconds stretched(long milliseconds)
{
    return std::chrono::milliseconds(static_cast<long>(milliseconds * std::min(TIMING_SLACK, 3.0)));
}

// Waits until `count` reaches `wanted`, for as long as a thread that is starved of the processor may take.
bool reaches(std::atomic<int> const& count, int wanted)
{
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (count.load() < wanted) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}

TEST(FreedMemory, PagesGoBackOnceAfterLargeRequestsEndAndAtIntervalsWhileTheyKeepEnding)
{
    // The quiet time is far longer than the moment between two calls, and the pace of the requests that keep
    // ending far shorter than it: only a pause of the test's own thread longer than the quiet time would count
    // as one more quiet moment, and the bounds below leave room for a few.
    constexpr auto QUIET = 300ms;
    constexpr auto AT_MOST = 1000ms;
    std::atomic<int> released { 0 };
    std::atomic<int> given_back { 0 };
    // How many of the test's large requests had ended when the pages last went back.
    std::atomic<int> covered { 0 };
    auto const release = [&] {
        note_large_release();
        ++released;
    };
    FreedMemoryReturner returner({ .quiet = stretched(QUIET.count()), .at_most = stretched(AT_MOST.count()) }, [&] {
        covered = released.load();
        ++given_back;
    });

    std::this_thread::sleep_for(stretched(600));
    EXPECT_EQ(given_back, 0) << "pages given back with no large request";

    release();
    release();
    ASSERT_TRUE(reaches(given_back, 1)) << "pages never given back after large requests";
    std::this_thread::sleep_for(stretched(3 * QUIET.count()));
    EXPECT_EQ(given_back, 1) << "two requests that ended together are one giving back";

    // Requests that keep ending for three times the longest wait: about every at_most, not at each.
    auto const before = given_back.load();
    auto const until = std::chrono::steady_clock::now() + 3 * stretched(AT_MOST.count());
    while (std::chrono::steady_clock::now() < until) {
        release();
        std::this_thread::sleep_for(20ms);
    }
    auto const during = given_back - before;
    EXPECT_GE(during, 1) << "no giving back while large requests kept ending";
    EXPECT_LE(during, 6) << "given back at nearly every one of " << released << " large requests";
    // Once they stop, the pages go back for the last of them; then nothing while nothing new ends.
    ASSERT_TRUE(reaches(covered, released)) << "the last large requests were never followed by a giving back";
    EXPECT_LE(given_back - before, during + 1);
    auto const settled = given_back.load();
    std::this_thread::sleep_for(stretched(3 * QUIET.count()));
    EXPECT_EQ(given_back, settled) << "pages given back again with nothing new";
}
