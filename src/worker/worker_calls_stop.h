#pragma once

// The application's stop for every wait on the worker. The worker is one per process, and so is this stop:
// every request that a WorkerClient builds carries it, and a worker start waits on it, so that quitting ends
// them all at once, however deep in a REST handler, a command or a background task they wait. Unset, it never
// stops.

#include <stop_token>

namespace zolta {

// Set by the shell as it starts (and by tests that stand in for it); an empty token clears it.
void set_worker_calls_stop(std::stop_token stop);
std::stop_token worker_calls_stop();

}
