#pragma once

// Running a helper program to completion with its output collected, as the agent tool's command line is run:
// an argument vector (never a shell), no standard input, and a time limit after which the program and
// everything it started are killed, so that a program that never ends cannot hold its caller for ever.

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zolta {

struct CapturedProcessRequest {
    // The program's path, then its arguments. A path without a slash names a file in the working folder,
    // never one found through PATH.
    std::vector<std::string> argv;
    // Set over the inherited environment, replacing variables of the same name.
    std::vector<std::pair<std::string, std::string>> extra_environment;
    std::chrono::milliseconds time_limit { std::chrono::minutes(2) };
};

struct CapturedOutput {
    // The raw bytes the program wrote; they need not be valid UTF-8.
    std::string standard_output;
    std::string standard_error;
    // The exit code, or 128 plus the signal number for a program ended by a signal.
    int exit_status { 0 };
};

enum class CapturedProcessFailure {
    NotStarted, // the program could not be started (missing, not executable, no resources)
    TimedOut,   // it was still running, or its output still open, at the time limit, and was killed
};

struct CapturedProcessError {
    CapturedProcessFailure kind { CapturedProcessFailure::NotStarted };
    // The system's error text for NotStarted; empty for TimedOut.
    std::string detail;
};

// Starts the program in a process group of its own, reads standard output and standard error until both are
// closed and the program has ended, and answers what it wrote. At the time limit the whole group is killed
// with SIGKILL and reaped.
std::expected<CapturedOutput, CapturedProcessError> run_captured_process(CapturedProcessRequest const& request);

}
