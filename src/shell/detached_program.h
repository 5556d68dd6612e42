#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"

namespace zolta::shell {

// Starts a program from PATH with exactly these arguments (no shell ever reads them), its standard output and
// error sent to the null device, and returns without waiting for it. A background task collects its exit
// status so that no finished child lingers; the program itself is left running when the runtime shuts down.
// The error is the operating system's text when the program cannot be started.
Result<void> start_detached_program(Runtime& runtime, std::vector<std::string> const& argv);

}
