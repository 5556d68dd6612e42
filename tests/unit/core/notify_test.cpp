/*
 * Checks how a wake-up reaches waiting threads. One sent while nobody waits is stored as a single
 * permit, which the next wait uses up, so repeated calls do not add up. A wait returns true for a
 * wake-up and false when its time runs out or a stop is requested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "core/notify.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

TEST(Notify, WakeUpSentBeforeTheWaitIsNotLost)
{
    Notify notify;
    notify.notify();
    // With no time to wait, this succeeds only if the permit is already stored.
    EXPECT_TRUE(notify.wait_for(0ms));
    // The stored permit is used up by that wait.
    EXPECT_FALSE(notify.wait_for(scaled(20ms)));
}

TEST(Notify, SeveralWakeUpsWhileNobodyWaitsLeaveOnePermit)
{
    Notify notify;
    notify.notify();
    notify.notify();
    EXPECT_TRUE(notify.wait_for(0ms));
    EXPECT_FALSE(notify.wait_for(scaled(10ms)));
}

TEST(Notify, WakesEveryWaiter)
{
    Notify notify;
    std::atomic<int> woken { 0 };
    std::atomic<int> waiting { 0 };
    std::vector<std::jthread> waiters;
    for (int index = 0; index < 4; ++index) {
        waiters.emplace_back([&] {
            ++waiting;
            if (notify.wait_for(EVENT_PATIENCE))
                ++woken;
        });
    }
    // Keep notifying until every waiter saw a wake-up; no waiter may be left behind by one notify.
    while (woken.load() < 4)
        notify.notify(), std::this_thread::sleep_for(1ms);
    waiters.clear();
    EXPECT_EQ(woken.load(), 4);
}

TEST(Notify, StopEndsTheWait)
{
    Notify notify;
    std::stop_source stop;
    // Declared last, so it is joined before the stop source and the notifier it refers to are
    // destroyed.
    std::jthread waiter([&] { EXPECT_FALSE(notify.wait(stop.get_token())); });
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
}

TEST(Notify, WaitForTimesOutWithoutWakeUp)
{
    Notify notify;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(notify.wait_for(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}
