/*
 * Checks that a context build runs on a thread with at least the promised stack size, stays silent
 * when it succeeds, and turns a returned error into an outcome plus one logged line.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include "shell/context_thread.h"

using namespace zolta;
using namespace zolta::shell;

TEST(ContextThread, BuildsTheContextOnAThreadWithALargeStack)
{
    std::size_t stack_size = 0;
    std::vector<std::string> lines;
    auto outcome = build_context_on_thread(
        [&]() -> Result<void> {
            pthread_attr_t attributes;
            // The builder measures its own stack because it is the code that runs on the new
            // thread. If the query fails, stack_size stays 0 and the size check below fails.
            if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                pthread_attr_getstacksize(&attributes, &stack_size);
                pthread_attr_destroy(&attributes);
            }
            return build_application_context();
        },
        [&](std::string const& line) { lines.push_back(line); });
    EXPECT_EQ(outcome, ContextOutcome::Built);
    EXPECT_GE(stack_size, CONTEXT_THREAD_STACK_BYTES);
    EXPECT_TRUE(lines.empty());
}

TEST(ContextThread, AFailedBuildIsReportedOnOneLine)
{
    std::vector<std::string> lines;
    auto outcome = build_context_on_thread([]() -> Result<void> { return fail("the asset table is damaged"); },
        [&](std::string const& line) { lines.push_back(line); });
    EXPECT_EQ(outcome, ContextOutcome::Failed);
    EXPECT_EQ(lines,
        std::vector<std::string> { "the generated application context failed during creation: the asset table is damaged" });
    EXPECT_EQ(CONTEXT_FAILURE_EXIT_STATUS, 101);
}
