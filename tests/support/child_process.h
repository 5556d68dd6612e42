#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.h"
#include "core/result.h"
#include "support/timing_slack.h"

extern char** environ;

// A program of the build tree run as a child process for a test: its standard output comes back through a
// pipe (for the ready line a server prints), its standard error is appended to a log file. The destructor
// kills a child that still runs and reaps it, so no test leaves one behind.
class ChildProcess {
public:
    ChildProcess() = default;

    ~ChildProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait_for_exit(EVENT_PATIENCE);
        }
        close_handles();
    }

    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    // Starts `program` with `arguments` (after the program name) and `environment` ("NAME=value" entries; the
    // test's own environment when absent).
    zolta::Result<void> spawn(std::filesystem::path const& program, std::vector<std::string> const& arguments,
        std::filesystem::path const& log_path, std::optional<std::vector<std::string>> environment = std::nullopt)
    {
        int output_pipe[2];
        if (::pipe2(output_pipe, O_CLOEXEC) != 0)
            return zolta::fail("pipe: {}", zolta::os_error_text(errno));
        m_output = output_pipe[0];
        m_log_path = log_path;
        std::string const log_text_path = log_path.string();

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_text_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

        std::string const program_text = program.string();
        std::vector<std::string> argument_texts { program_text };
        argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
        auto argument_pointers = pointers_to(argument_texts);
        std::vector<std::string> environment_texts = environment ? std::move(*environment) : std::vector<std::string> {};
        auto environment_pointers = pointers_to(environment_texts);

        int const spawned = ::posix_spawn(&m_pid, program_text.c_str(), &actions, nullptr, argument_pointers.data(),
            environment ? environment_pointers.data() : environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output_pipe[1]);
        if (spawned != 0) {
            m_pid = -1;
            return zolta::fail("cannot start {}: {}", program_text, zolta::os_error_text(spawned));
        }
        m_process = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        return {};
    }

    // Reads the first line of standard output (without its line feed). `name` names the program in errors,
    // which carry its log.
    zolta::Result<std::string> read_first_line(std::string_view name, std::chrono::milliseconds limit = EVENT_PATIENCE)
    {
        std::string output;
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (output.find('\n') == std::string::npos) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return zolta::fail("{} printed no ready line; its log: {}", name, log_text());
            pollfd readable { .fd = m_output, .events = POLLIN, .revents = 0 };
            int const ready = ::poll(&readable, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            char buffer[256];
            ssize_t const count = ready > 0 ? ::read(m_output, buffer, sizeof(buffer)) : 0;
            if (count <= 0) {
                if (ready > 0)
                    return zolta::fail("{} ended before listening; its log: {}", name, log_text());
                continue;
            }
            output.append(buffer, static_cast<std::size_t>(count));
        }
        return output.substr(0, output.find('\n'));
    }

    // Reads the first line of standard output, "... listening on http://HOST:PORT", and answers the port.
    zolta::Result<std::uint16_t> read_listening_port(std::string_view name, std::chrono::milliseconds limit = EVENT_PATIENCE)
    {
        auto const line = TRY(read_first_line(name, limit));
        auto const colon = line.rfind(':');
        if (colon == std::string::npos)
            return zolta::fail("unexpected ready line from {}: {}", name, line);
        return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    }

    bool running() const { return m_pid > 0; }

    // The child's process id while it runs (a program run through prlimit keeps it, since prlimit replaces
    // itself with the program).
    pid_t pid() const { return m_pid; }

    void send_signal(int signal_number) const
    {
        if (m_pid > 0)
            ::kill(m_pid, signal_number);
    }

    // Waits for the child to end; false when it still runs after `limit`. Once it has ended, its handles are
    // closed and exit_status() tells how it ended.
    bool wait_for_exit(std::chrono::milliseconds limit)
    {
        if (m_pid <= 0)
            return true;
        if (m_process >= 0) {
            pollfd ended { .fd = m_process, .events = POLLIN, .revents = 0 };
            int ready = 0;
            do {
                ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0)
                return false;
        }
        int status = 0;
        if (::waitpid(m_pid, &status, 0) == m_pid)
            m_exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_pid = -1;
        close_handles();
        return true;
    }

    // SIGTERM, then SIGKILL when the child lingers past `patience`; reaps it.
    void terminate(std::chrono::milliseconds patience)
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        if (!wait_for_exit(patience)) {
            ::kill(m_pid, SIGKILL);
            wait_for_exit(EVENT_PATIENCE);
        }
    }

    // The exit status (128 + the signal number for a child ended by a signal), once known.
    std::optional<int> exit_status() const { return m_exit_status; }

    std::string log_text() const { return zolta::read_file(m_log_path).value_or(""); }

private:
    static std::vector<char*> pointers_to(std::vector<std::string>& texts)
    {
        std::vector<char*> pointers;
        for (auto& text : texts)
            pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    }

    void close_handles()
    {
        if (m_process >= 0)
            ::close(m_process);
        if (m_output >= 0)
            ::close(m_output);
        m_process = -1;
        m_output = -1;
    }

    std::filesystem::path m_log_path;
    pid_t m_pid { -1 };
    int m_process { -1 };
    int m_output { -1 };
    std::optional<int> m_exit_status;
};
