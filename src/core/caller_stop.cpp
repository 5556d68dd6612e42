/*
 * Holds one stop token per thread, which nested scopes swap in and put back in reverse order.
 */
#include "core/caller_stop.h"

#include <utility>

namespace zolta {

namespace {

thread_local std::stop_token t_caller_stop;

}

std::stop_token caller_stop()
{
    return t_caller_stop;
}

CallerStopScope::CallerStopScope(std::stop_token stop)
    : m_earlier(std::exchange(t_caller_stop, std::move(stop)))
{
}

// Has to run on the thread that made the scope, since the token is thread-local.
CallerStopScope::~CallerStopScope()
{
    t_caller_stop = std::move(m_earlier);
}

}
