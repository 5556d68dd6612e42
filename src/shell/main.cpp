#include <csignal>
#include <cstdio>

#include "core/runtime.h"

int main()
{
    // Block the stop signals before any thread starts, so every thread inherits the mask and the main thread
    // alone receives them through sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    zolta::Runtime runtime;
    std::printf("Zolta started (headless)\n");
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    runtime.shutdown();
    return 0;
}
