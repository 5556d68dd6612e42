/*
 * Checks both outcomes of an armed exit deadline: a stuck process is ended with code 0 after its
 * callback has spoken, while a disarmed one never calls the callback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "shell/exit_deadline.h"

using namespace zolta::shell;
using namespace std::chrono_literals;

TEST(ExitDeadlineDeathTest, EndsAStuckExitAfterItsLastWords)
{
    // The statement runs in a child process, so its end leaves the test runner alive. The pattern
    // also fixes the order: the notice first, then the callback's output.
    EXPECT_EXIT(
        {
            ExitDeadline deadline([] { std::fprintf(stderr, "worker stopped\n"); }, 50ms);
            deadline.arm();
            // The exit is stuck here for good.
            std::this_thread::sleep_for(1h);
        },
        ::testing::ExitedWithCode(0), "still not finished after 50 ms(.|\n)*worker stopped");
}

TEST(ExitDeadline, AnExitThatFinishesInTimeIsLeftAlone)
{
    bool spoke = false;
    {
        ExitDeadline deadline([&spoke] { spoke = true; }, 10s);
        deadline.arm();
        deadline.disarm();
        // Arming after the exit has finished starts nothing.
        deadline.arm();
    }
    EXPECT_FALSE(spoke);
}
