/*
 * Exercises the thread pool, its blocking tasks and timers, and the bounded channel. Latches,
 * promises and notifications tell the tests when a task has run, so few of them depend on fixed
 * pauses. Shutdown asks blocking tasks to stop and waits for them, while a channel that is closed
 * still hands out what it holds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "core/notify.h"
#include "core/runtime.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

TEST(Runtime, SpawnRunsTasks)
{
    Runtime runtime(2);
    std::latch done(10);
    for (int index = 0; index < 10; ++index)
        runtime.spawn([&] { done.count_down(); });
    done.wait();
}

TEST(Runtime, TaskThatThrowsDoesNotTakeThePoolDown)
{
    // With a single worker, the second task can run only if the pool survives the first one's
    // exception.
    Runtime runtime(1);
    std::promise<void> ran;
    runtime.spawn([] { throw std::runtime_error("boom"); });
    runtime.spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(EVENT_PATIENCE), std::future_status::ready);
}

TEST(Runtime, ShutdownStopsBlockingTasksAndSleeps)
{
    Runtime runtime(1);
    std::atomic<bool> saw_stop { false };
    std::latch started(1);
    runtime.spawn_blocking([&](std::stop_token stop) {
        started.count_down();
        // An hour-long sleep must end as soon as the runtime shuts down.
        if (!sleep_for(std::chrono::hours(1), stop))
            saw_stop = true;
    });
    // Shutting down before the task has begun would not show that a running sleep is interrupted.
    started.wait();
    auto begin = std::chrono::steady_clock::now();
    runtime.shutdown();
    // Read straight after the shutdown, so the task must have finished by the time that call
    // returned.
    EXPECT_TRUE(saw_stop.load());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, scaled(5s));
    EXPECT_FALSE(runtime.sleep_for(1h));
}

TEST(Runtime, BlockingTasksNeverWaitForEachOtherAndOneSpawnedAfterShutdownStillRuns)
{
    Runtime runtime(1);
    // Each task waits until all of them run: a task that waited for another's thread would never start.
    constexpr int TASKS = 12;
    std::latch all_running(TASKS);
    std::latch finished(TASKS);
    for (int index = 0; index < TASKS; ++index) {
        runtime.spawn_blocking([&](std::stop_token) {
            all_running.arrive_and_wait();
            finished.count_down();
        });
    }
    finished.wait();

    runtime.shutdown();
    // Whoever waits for a late task (a reply waiting for its producer) must not wait for ever: it runs, and
    // sees the stop.
    std::promise<bool> late;
    runtime.spawn_blocking([&](std::stop_token stop) { late.set_value(stop.stop_requested()); });
    auto ran = late.get_future();
    ASSERT_EQ(ran.wait_for(EVENT_PATIENCE), std::future_status::ready);
    EXPECT_TRUE(ran.get());
}

TEST(Runtime, PeriodicTimerTicksUntilCancelled)
{
    Runtime runtime(2);
    std::atomic<int> ticks { 0 };
    Notify ticked;
    auto timer = runtime.every(5ms, [&] {
        ++ticks;
        ticked.notify();
    });
    // The count decides, not the number of wake-ups, because several ticks between two waits leave
    // only one permit.
    while (ticks.load() < 3)
        ASSERT_TRUE(ticked.wait_for(EVENT_PATIENCE));
    timer.cancel();
    int after_cancel = ticks.load();
    std::this_thread::sleep_for(scaled(50ms));
    // One more tick is allowed, as a callback may already be under way when the timer is
    // cancelled.
    EXPECT_LE(ticks.load(), after_cancel + 1);
}

TEST(Channel, DeliversInOrderAndDrainsAfterClose)
{
    Channel<int> channel(2);
    EXPECT_TRUE(channel.try_send(1));
    EXPECT_TRUE(channel.try_send(2));
    EXPECT_FALSE(channel.try_send(3)) << "full channel must refuse";
    channel.close();
    // Closing refuses new values but keeps the two already queued; only after those does receiving
    // give nothing.
    EXPECT_FALSE(channel.send(4));
    EXPECT_EQ(channel.receive(), 1);
    EXPECT_EQ(channel.receive(), 2);
    EXPECT_EQ(channel.receive(), std::nullopt);
}

TEST(Channel, SenderWaitsForRoom)
{
    Channel<int> channel(1);
    ASSERT_TRUE(channel.send(1));
    // The first value fills the single slot, so this send can finish only once the receive below
    // has made room.
    std::jthread sender([&] { EXPECT_TRUE(channel.send(2)); });
    EXPECT_EQ(channel.receive(), 1);
    EXPECT_EQ(channel.receive(), 2);
}

TEST(Channel, ReceiveStopsOnRequest)
{
    Channel<int> channel(1);
    std::stop_source stop;
    // Nothing is ever sent, so only the stop request can end this receive and let the thread be
    // joined.
    std::jthread receiver([&] { EXPECT_EQ(channel.receive(stop.get_token()), std::nullopt); });
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
}
