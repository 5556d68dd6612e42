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
std::chrono::milliseconds scaled(long milliseconds)
{
    return std::chrono::milliseconds(static_cast<long>(milliseconds * std::min(TIMING_SLACK, 3.0)));
}

}

TEST(FreedMemory, PagesGoBackOnceAfterLargeRequestsEndAndAtIntervalsWhileTheyKeepEnding)
{
    std::atomic<int> given_back { 0 };
    FreedMemoryReturner returner({ .quiet = 100ms, .at_most = 400ms }, [&] { ++given_back; });

    std::this_thread::sleep_for(scaled(300));
    EXPECT_EQ(given_back, 0) << "pages given back with no large request";

    note_large_release();
    note_large_release();
    std::this_thread::sleep_for(scaled(600));
    EXPECT_EQ(given_back, 1) << "two requests that ended together are one giving back";

    // Requests that keep ending: every at_most, not at each.
    auto const before = given_back.load();
    auto const until = std::chrono::steady_clock::now() + 1000ms;
    while (std::chrono::steady_clock::now() < until) {
        note_large_release();
        std::this_thread::sleep_for(20ms);
    }
    auto const during = given_back - before;
    EXPECT_GE(during, 1);
    EXPECT_LE(during, 3);
    std::this_thread::sleep_for(scaled(600));
    EXPECT_LE(given_back - before, during + 1);
    auto const settled = given_back.load();
    std::this_thread::sleep_for(scaled(300));
    EXPECT_EQ(given_back, settled) << "pages given back again with nothing new";
}
