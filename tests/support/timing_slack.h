#pragma once

#include <chrono>

// How much longer than usual a test lets something take before it calls it too slow. The bounds are set for
// the usual builds, the sanitized one included; under ThreadSanitizer every memory access is checked and the
// code runs many times slower, and that run looks for races, not for speed, so the bounds stretch there. A
// stretched bound still tells a hang or a starved client from an answer.
#if defined(__SANITIZE_THREAD__)
inline constexpr double TIMING_SLACK = 10.0;
#else
inline constexpr double TIMING_SLACK = 1.0;
#endif

// A bound on how long something may take, or how long a test looks for something that must not happen,
// stretched by TIMING_SLACK.
constexpr std::chrono::milliseconds scaled(std::chrono::milliseconds bound)
{
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(bound.count()) * TIMING_SLACK));
}

// How long a test waits for something that comes unless the code under test is broken: a ready line, an answer
// that is owed, a run's or a task's end, a wake-up. Such a wait has no deadline of its own short of the test
// program's (CTest ends a test program after ten minutes), because how long the event takes says nothing about
// whether it is right, and a slow or busy machine takes longer. A test that must say something about time
// measures it against a bound scaled by TIMING_SLACK instead.
inline constexpr std::chrono::milliseconds EVENT_PATIENCE = std::chrono::minutes(10);

// The longest a test lets a client wait for an answer that the server should give at once, before it calls the
// client kept waiting. An answer given in turn takes milliseconds, and a sanitized build on two processors that
// other tests keep busy may still take a second or more; one that waits for a thread to come free, or for
// another connection to end, waits at least as long as a kept-alive connection may idle (5 s) or a head may
// take (10 s). The bound lies between the two, as far from the first as the second allows.
inline constexpr double PROMPT_ANSWER_MS = 3000.0 * TIMING_SLACK;

// A test whose whole subject is one document of the largest sizes, read or written by one thread, finds nothing
// ThreadSanitizer looks for, and takes minutes under it: there it is skipped, and the sanitized build runs it.
#if defined(__SANITIZE_THREAD__)
#define SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER() \
    GTEST_SKIP() << "a test of one large document's limits, run by the builds that do not look for races"
#else
#define SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER() static_cast<void>(0)
#endif
