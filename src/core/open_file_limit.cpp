#include "core/open_file_limit.h"

#include <atomic>

#include <sys/resource.h>

namespace zolta {

namespace {

// The soft limit the process was started with, once raised (0: not raised).
std::atomic<rlim_t> g_usual_soft_limit { 0 };

}

void raise_open_file_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    auto const usual = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
        g_usual_soft_limit = usual;
}

void give_started_program_the_usual_file_limit(pid_t child)
{
    auto const usual = g_usual_soft_limit.load();
    if (usual == 0 || child <= 0)
        return;
    rlimit limit {};
    if (::prlimit(child, RLIMIT_NOFILE, nullptr, &limit) != 0 || limit.rlim_cur <= usual)
        return;
    limit.rlim_cur = usual;
    // A program that has ended already, or has become another user's, keeps what it has.
    (void)::prlimit(child, RLIMIT_NOFILE, &limit, nullptr);
}

void restore_usual_file_limit_before_exec()
{
    auto const usual = g_usual_soft_limit.load();
    if (usual == 0)
        return;
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    limit.rlim_cur = usual;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}
