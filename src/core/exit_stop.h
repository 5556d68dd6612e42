#pragma once

// The application's exit, as a stop that any long piece of work can watch: reading or parsing a large document,
// waiting for memory to read one in. The shell sets it as it starts and requests it as the exit begins, so that
// such work ends at once instead of holding the exit; unset, it never stops. Tests that stand in for the shell set
// their own.

#include <stop_token>
#include <string_view>

namespace zolta {

// The refusal of work that ended because the application is stopping.
inline constexpr std::string_view APPLICATION_STOPPING = "The application is stopping";

// An empty token clears it.
void set_exit_stop(std::stop_token stop);
std::stop_token exit_stop();

}
