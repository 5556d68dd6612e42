#pragma once

namespace standin_agent {

// Reads the runtime handoff file (~/.zolta/runtime.json), calls the worker it names with its token, marked as
// an agent call, and prints {"ok", "status", "reply"} on standard output. Answers the exit status: 0 for a 2xx
// reply, 1 otherwise.
int ping_worker();

}
