#pragma once

// How much longer than usual a test lets something take before it calls it too slow. The bounds are set for
// the usual builds, the sanitized one included; under ThreadSanitizer every memory access is checked and the
// code runs many times slower, and that run looks for races, not for speed, so the bounds stretch there. A
// stretched bound still tells a hang or a starved client from an answer.
#if defined(__SANITIZE_THREAD__)
inline constexpr double TIMING_SLACK = 10.0;
#else
inline constexpr double TIMING_SLACK = 1.0;
#endif

// The longest a test lets a client wait for an answer that the server should give at once, before it calls the
// client kept waiting. An answer given in turn takes milliseconds, and a sanitized build on two processors that
// other tests keep busy may still take a second or more; one that waits for a thread to come free, or for
// another connection to end, waits at least as long as a kept-alive connection may idle (5 s) or a head may
// take (10 s). The bound lies between the two, as far from the first as the second allows.
inline constexpr double PROMPT_ANSWER_MS = 3000.0 * TIMING_SLACK;
