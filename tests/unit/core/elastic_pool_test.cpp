#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "core/elastic_pool.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

namespace {

// Tasks that wait until the test lets them go, counting how many run at once.
class Gate {
public:
    std::function<void()> task()
    {
        return [this] {
            std::unique_lock lock(m_mutex);
            ++m_running;
            m_peak = std::max(m_peak, m_running);
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_open; });
            --m_running;
            ++m_finished;
            m_changed.notify_all();
        };
    }

    bool wait_until_running(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_PATIENCE, [&] { return m_running == count; });
    }

    bool wait_until_finished(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_PATIENCE, [&] { return m_finished == count; });
    }

    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    int peak()
    {
        std::lock_guard lock(m_mutex);
        return m_peak;
    }

    int finished()
    {
        std::lock_guard lock(m_mutex);
        return m_finished;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_running { 0 };
    int m_peak { 0 };
    int m_finished { 0 };
    bool m_open { false };
};

// There is no signal for a thread that ends for idleness, so the test looks until the count drops.
bool threads_drop_to(ElasticPool const& pool, std::size_t count)
{
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pool.thread_count() <= count)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool idle_threads_reach(ElasticPool const& pool, std::size_t count)
{
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pool.idle_thread_count() >= count)
            return true;
        std::this_thread::yield();
    }
    return false;
}

}

TEST(ElasticPool, GrowsToItsBoundAndQueuesTheRest)
{
    ElasticPool pool({ .max_threads = 3, .min_threads = 0, .idle_timeout = scaled(10s) });
    Gate gate;
    for (int index = 0; index < 5; ++index)
        ASSERT_TRUE(pool.post(gate.task()));
    // Three start at once, each on a thread of its own; the other two wait for one of them.
    ASSERT_TRUE(gate.wait_until_running(3));
    EXPECT_EQ(pool.thread_count(), 3u);
    gate.open();
    ASSERT_TRUE(gate.wait_until_finished(5));
    EXPECT_EQ(gate.peak(), 3);
    EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(ElasticPool, AnIdleThreadTakesTheNextTaskInsteadOfANewThread)
{
    ElasticPool pool({ .max_threads = 8, .min_threads = 0, .idle_timeout = scaled(10s) });
    for (int index = 0; index < 20; ++index) {
        std::latch done(1);
        ASSERT_TRUE(pool.post([&] { done.count_down(); }));
        done.wait();
        // A task's end is seen before its thread is back waiting; a post in between rightly needs a thread.
        ASSERT_TRUE(idle_threads_reach(pool, 1)) << pool.idle_thread_count();
    }
    EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(ElasticPool, IdleThreadsEndDownToTheFewestKept)
{
    ElasticPool pool({ .max_threads = 4, .min_threads = 1, .idle_timeout = 20ms });
    Gate gate;
    for (int index = 0; index < 4; ++index)
        pool.post(gate.task());
    ASSERT_TRUE(gate.wait_until_running(4));
    gate.open();
    ASSERT_TRUE(gate.wait_until_finished(4));
    ASSERT_TRUE(threads_drop_to(pool, 1)) << pool.thread_count();
    // The kept thread stays, and the pool grows again with new work.
    std::this_thread::sleep_for(scaled(100ms));
    EXPECT_EQ(pool.thread_count(), 1u);
    Gate again;
    for (int index = 0; index < 3; ++index)
        pool.post(again.task());
    ASSERT_TRUE(again.wait_until_running(3));
    again.open();
    ASSERT_TRUE(again.wait_until_finished(3));
}

TEST(ElasticPool, ShutdownRunsOrDropsWhatIsQueued)
{
    for (auto pending : { ElasticPool::Pending::Run, ElasticPool::Pending::Drop }) {
        ElasticPool pool({ .max_threads = 1, .min_threads = 0, .idle_timeout = scaled(10s) });
        Gate gate;
        std::atomic<int> queued_ran { 0 };
        pool.post(gate.task());
        ASSERT_TRUE(gate.wait_until_running(1));
        for (int index = 0; index < 3; ++index)
            pool.post([&] { ++queued_ran; });
        std::thread stopper([&] { pool.shutdown(pending); });
        // The running task may end only once shutdown has begun, or the lone thread would run the queued tasks
        // before the shutdown could drop them. A refused post is the sign that it has begun; the probes the
        // pool still took before that are queued like the others and count apart.
        std::atomic<int> probes_ran { 0 };
        while (pool.post([&] { ++probes_ran; }))
            std::this_thread::yield();
        // The running task is never cut off: shutdown waits for it.
        gate.open();
        stopper.join();
        EXPECT_EQ(gate.finished(), 1);
        EXPECT_EQ(queued_ran.load(), pending == ElasticPool::Pending::Run ? 3 : 0);
        EXPECT_EQ(pool.thread_count(), 0u);

        // Nothing is taken once it is shut down, and the refused task is not run.
        bool ran = false;
        EXPECT_FALSE(pool.post([&] { ran = true; }));
        EXPECT_FALSE(ran);
        pool.shutdown();
    }
}

TEST(ElasticPool, TasksPostedFromManyThreadsAllRunAndTasksMayPostMore)
{
    // Threads end for idleness all the time here, while others start: every task must still run once.
    ElasticPool pool({ .max_threads = 4, .min_threads = 0, .idle_timeout = 1ms });
    constexpr int POSTERS = 8;
    constexpr int EACH = 200;
    std::mutex mutex;
    std::condition_variable changed;
    int ran = 0;
    auto count = [&] {
        std::lock_guard lock(mutex);
        ++ran;
        changed.notify_all();
    };
    std::vector<std::jthread> posters;
    for (int poster = 0; poster < POSTERS; ++poster) {
        posters.emplace_back([&] {
            for (int index = 0; index < EACH; ++index) {
                pool.post([&] {
                    count();
                    pool.post(count);
                });
            }
        });
    }
    posters.clear();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, EVENT_PATIENCE, [&] { return ran == POSTERS * EACH * 2; })) << ran;
    EXPECT_LE(pool.thread_count(), 4u);
}
