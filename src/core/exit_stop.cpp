#include "core/exit_stop.h"

#include <mutex>

namespace zolta {

namespace {

std::mutex g_mutex;
std::stop_token g_stop;

}

void set_exit_stop(std::stop_token stop)
{
    std::lock_guard lock(g_mutex);
    g_stop = std::move(stop);
}

std::stop_token exit_stop()
{
    std::lock_guard lock(g_mutex);
    return g_stop;
}

}
