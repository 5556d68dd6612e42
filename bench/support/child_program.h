#pragma once

// A program run by a benchmark: its standard output is read line by line through a pipe (ready lines), its
// standard error goes to a log file, and it is ended (SIGTERM, then SIGKILL) and reaped when the object goes.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/result.h"
#include "support/raw_http.h"

namespace zolta::bench {

class ChildProgram {
public:
    // Starts `program` with `arguments` and exactly `environment` ("NAME=value" entries).
    static Result<std::unique_ptr<ChildProgram>> start(std::filesystem::path const& program,
        std::vector<std::string> const& arguments, std::vector<std::string> const& environment,
        std::filesystem::path const& log);

    ~ChildProgram();
    ChildProgram(ChildProgram const&) = delete;
    ChildProgram& operator=(ChildProgram const&) = delete;

    pid_t pid() const { return m_pid; }
    // The moment just before the program was started.
    Clock::time_point started_at() const { return m_started_at; }

    // The next line of standard output, without its line end; an error when none comes within `limit`.
    Result<std::string> read_line(std::chrono::milliseconds limit);

    // SIGTERM, then SIGKILL when it lingers past `patience`; reaps it.
    void stop(std::chrono::milliseconds patience = std::chrono::seconds(5));

    // SIGTERM, and how long the program took to end after it; an error (and SIGKILL) when it lingers past
    // `patience`. Reaps it.
    Result<std::chrono::duration<double, std::milli>> time_the_end(std::chrono::milliseconds patience);

    std::string log_text() const;

private:
    ChildProgram() = default;

    pid_t m_pid { -1 };
    int m_output { -1 };
    std::filesystem::path m_log;
    std::string m_buffer;
    Clock::time_point m_started_at;
};

// This process's environment with `changes` applied: a value replaces or adds the variable, nothing removes it.
// Variables whose names start with one of `dropped_prefixes` are left out first.
std::vector<std::string> environment_with(std::map<std::string, std::optional<std::string>> const& changes,
    std::vector<std::string> const& dropped_prefixes = {});

// A port that was free a moment ago, for a server whose port must be given before it starts.
Result<std::uint16_t> free_loopback_port();

// The resident set (kB) and the thread count of a process, from /proc.
struct ProcessFootprint {
    long resident_kb { 0 };
    long threads { 0 };
};
Result<ProcessFootprint> process_footprint(pid_t pid);

// The file names of the shared libraries a process has mapped.
Result<std::vector<std::string>> mapped_libraries(pid_t pid);

}
