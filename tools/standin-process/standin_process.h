#pragma once

// The process frame of the stand-in servers: command-line options, termination signals and the parent watch.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

namespace standin {

struct ServerOptions {
    std::string host { "127.0.0.1" };
    // 0 lets the system choose.
    std::uint16_t port { 0 };
    std::optional<pid_t> parent_pid;
};

// Reads "--host HOST", "--port PORT" and "--parent-pid PID" pairs; nothing when an option is unknown, a value
// is missing or a number is out of range.
std::optional<ServerOptions> read_server_options(int argc, char** argv);

// Blocks SIGTERM and SIGINT in this thread and every thread it starts afterwards, so that only
// wait_for_termination takes them, and ignores SIGPIPE. Call it before starting any thread.
sigset_t block_termination_signals();

// Waits until one of the blocked termination signals arrives.
void wait_for_termination(sigset_t const& signals);

// Sends this process SIGTERM when `parent` ends, from a detached thread; does nothing without a parent.
void watch_parent_in_background(std::optional<pid_t> parent);

}
