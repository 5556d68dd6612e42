#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

namespace zolta::shell {

// The stack of the thread that builds the application context.
inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8 * 1024 * 1024;

// The exit status of a start whose application context cannot be built.
inline constexpr int CONTEXT_FAILURE_EXIT_STATUS = 101;

// Checks the built-in application context: the embedded interface has its start page and that page's bytes
// unpack, and the capability of the main window exists.
Result<void> build_application_context();

enum class ContextOutcome {
    Built,
    ThreadRefused, // no thread with the large stack could be started
    Failed,        // the build ran and failed
};

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. On failure the one-line
// explanation goes to `error_line`.
ContextOutcome build_context_on_thread(std::function<Result<void>()> const& build,
    std::function<void(std::string const&)> const& error_line, std::size_t stack_bytes = CONTEXT_THREAD_STACK_BYTES);

}
