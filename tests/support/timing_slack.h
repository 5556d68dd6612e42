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
