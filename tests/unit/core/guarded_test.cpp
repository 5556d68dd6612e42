/*
 * Exercises a value that can be reached only through its lock, with the outcome handed back as a
 * result that may hold an error. An exception thrown while the lock is held breaks it, and from
 * then on access fails with a message built from the name given at construction. An exception
 * already in flight when the lock is taken leaves it usable.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "core/guarded.h"

using namespace zolta;

TEST(Guarded, GivesAccessUnderTheLock)
{
    Guarded<std::vector<int>> values("profiles");
    ASSERT_TRUE(values.with([](auto& list) { list.push_back(1); }));
    auto size = values.with([](auto& list) { return list.size(); });
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 1u);
    EXPECT_EQ(values.snapshot()->front(), 1);
}

TEST(Guarded, HolderThatThrowsBreaksTheLockAndDataIsNotUsedAgain)
{
    Guarded<int> counter("queue tasks", 5);
    EXPECT_THROW(
        {
            auto result = counter.with([](int& value) {
                // The change lands before the throw, so a half-made update exists; the checks
                // below expect errors, not 99.
                value = 99;
                throw std::runtime_error("half way");
            });
            (void)result;
        },
        std::runtime_error);

    EXPECT_TRUE(counter.is_broken());
    auto snapshot = counter.snapshot();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), "Failed to lock queue tasks");
    auto locked = counter.lock();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "Failed to lock queue tasks");
    EXPECT_FALSE(counter.set(1));
}

TEST(Guarded, ExceptionInFlightBeforeLockingDoesNotBreakIt)
{
    Guarded<int> value("proxies", 1);
    struct LocksDuringUnwind {
        Guarded<int>& guarded;
        ~LocksDuringUnwind()
        {
            auto locked = guarded.lock();
            if (locked)
                **locked = 2;
        }
    };
    try {
        // Its destructor runs while the throw below unwinds this block, so the lock is taken and
        // released with that exception still in flight.
        LocksDuringUnwind locker { value };
        throw std::runtime_error("unrelated");
    } catch (...) {
    }
    EXPECT_FALSE(value.is_broken());
    EXPECT_EQ(*value.snapshot(), 2);
}

TEST(Guarded, TestHookBreaksTheLock)
{
    Guarded<int> value("proxies");
    value.break_for_testing();
    EXPECT_EQ(value.with([](int&) {}).error(), "Failed to lock proxies");
}

TEST(Guarded, ConcurrentIncrementsAreNotLost)
{
    Guarded<int> value("counter", 0);
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&] {
            for (int step = 0; step < 1000; ++step)
                (void)value.with([](int& v) { ++v; });
        });
    }
    // Destroying the threads joins them, so all 8 * 1000 increments are done before the snapshot.
    threads.clear();
    EXPECT_EQ(*value.snapshot(), 8000);
}
