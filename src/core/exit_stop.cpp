#include "core/exit_stop.h"

#include <mutex>

namespace zolta {

namespace {

// Never destroyed: threads that are still at work while the process ends (a read, a parse) may look at the stop
// after the static objects have gone.
struct ExitStop {
    std::mutex mutex;
    std::stop_token stop;
};

ExitStop& exit_stop_state()
{
    static auto* state = new ExitStop;
    return *state;
}

}

void set_exit_stop(std::stop_token stop)
{
    auto& state = exit_stop_state();
    std::lock_guard lock(state.mutex);
    state.stop = std::move(stop);
}

std::stop_token exit_stop()
{
    auto& state = exit_stop_state();
    std::lock_guard lock(state.mutex);
    return state.stop;
}

}
