#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/result.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

extern char** environ;

// The stand-in worker (worker-bin/quorvex-worker of the build tree) as a child process on 127.0.0.1, with a
// fresh temporary data folder. start() returns once /worker-status answers; the destructor kills the process
// (SIGKILL, as the application does) and reaps it.
struct StandinWorkerOptions {
    std::string token { zolta::generate_secret() };
    std::string instance { zolta::generate_secret() };
    // 0 lets the stand-in take a free port and report it.
    std::uint16_t port { 0 };
    // Further variables, set after the QUORVEX_* ones (and able to replace them).
    std::map<std::string, std::string> environment;
};

class StandinWorker {
public:
    static std::filesystem::path program_path() { return std::filesystem::path(ZOLTA_BUILD_DIR) / "worker-bin" / "quorvex-worker"; }

    static zolta::Result<std::unique_ptr<StandinWorker>> start(StandinWorkerOptions options = {})
    {
        std::unique_ptr<StandinWorker> worker(new StandinWorker(std::move(options)));
        TRY(worker->spawn());
        TRY(worker->wait_until_listening());
        return worker;
    }

    // Starts the program and waits for it to end on its own (a start that must fail); answers its exit
    // status. A program still running after `limit` is killed and reported as an error.
    static zolta::Result<int> run_until_exit(StandinWorkerOptions options, std::chrono::milliseconds limit)
    {
        StandinWorker worker(std::move(options));
        TRY(worker.spawn());
        if (!worker.wait_for_exit(limit))
            return zolta::fail("the stand-in worker did not end within {} ms", limit.count());
        return worker.m_exit_status;
    }

    ~StandinWorker()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait_for_exit(std::chrono::seconds(60));
        }
        close_handles();
    }

    StandinWorker(StandinWorker const&) = delete;
    StandinWorker& operator=(StandinWorker const&) = delete;

    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", m_port); }
    std::uint16_t port() const { return m_port; }
    std::string const& token() const { return m_options.token; }
    std::string const& instance() const { return m_options.instance; }
    std::filesystem::path const& data_dir() const { return m_data.path(); }
    std::filesystem::path media_dir() const { return m_data / "media"; }

    // What the stand-in wrote on standard error so far (its request log).
    std::string log_text() const { return zolta::read_file(m_data / "worker.log").value_or(""); }

    // Waits for the process to end on its own; answers its exit status, or nothing when it still runs after
    // `limit`.
    std::optional<int> wait_until_ended(std::chrono::milliseconds limit)
    {
        if (!wait_for_exit(limit))
            return std::nullopt;
        return m_exit_status_known ? std::optional<int>(m_exit_status) : std::nullopt;
    }

    // Stops the process the gentle way (SIGTERM, then SIGKILL when it lingers) and reaps it, so that what it
    // was still writing is complete. Answers its exit status.
    std::optional<int> stop()
    {
        if (m_pid <= 0)
            return m_exit_status_known ? std::optional<int>(m_exit_status) : std::nullopt;
        ::kill(m_pid, SIGTERM);
        if (!wait_for_exit(std::chrono::seconds(5))) {
            ::kill(m_pid, SIGKILL);
            wait_for_exit(std::chrono::seconds(60));
        }
        return m_exit_status_known ? std::optional<int>(m_exit_status) : std::nullopt;
    }

private:
    explicit StandinWorker(StandinWorkerOptions options)
        : m_options(std::move(options))
    {
    }

    std::vector<std::string> build_environment() const
    {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text(*entry);
            auto const equals = text.find('=');
            if (equals == std::string_view::npos || text.starts_with("QUORVEX_"))
                continue;
            variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
        }
        variables["QUORVEX_WORKER_HOST"] = "127.0.0.1";
        variables["QUORVEX_WORKER_PORT"] = std::to_string(m_options.port);
        variables["QUORVEX_WORKER_TOKEN"] = m_options.token;
        variables["QUORVEX_WORKER_INSTANCE"] = m_options.instance;
        variables["QUORVEX_MEDIA_DIR"] = (m_data / "media").string();
        variables["QUORVEX_FLOWS_DIR"] = (m_data / "flows").string();
        variables["QUORVEX_SETTINGS_PATH"] = (m_data / "quorvex-settings.json").string();
        variables["QUORVEX_IDLE_TIMEOUT"] = "0";
        variables["QUORVEX_PARENT_PID"] = std::to_string(::getpid());
        for (auto const& [name, value] : m_options.environment)
            variables[name] = value;

        std::vector<std::string> environment;
        for (auto const& [name, value] : variables)
            environment.push_back(name + "=" + value);
        return environment;
    }

    zolta::Result<void> spawn()
    {
        int output_pipe[2];
        if (::pipe2(output_pipe, O_CLOEXEC) != 0)
            return zolta::fail("pipe: {}", zolta::os_error_text(errno));
        m_output = output_pipe[0];
        std::string const log_path = (m_data / "worker.log").string();

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

        std::string const program = program_path().string();
        std::vector<std::string> environment = build_environment();
        std::vector<char*> environment_pointers;
        for (auto& entry : environment)
            environment_pointers.push_back(entry.data());
        environment_pointers.push_back(nullptr);
        std::vector<char*> arguments { const_cast<char*>(program.c_str()), nullptr };

        int const spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, arguments.data(), environment_pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(output_pipe[1]);
        if (spawned != 0) {
            m_pid = -1;
            return zolta::fail("cannot start {}: {}", program, zolta::os_error_text(spawned));
        }
        m_process = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        return {};
    }

    // Reads the ready line "quorvex-worker listening on http://HOST:PORT", then makes sure the status probe
    // answers.
    zolta::Result<void> wait_until_listening()
    {
        std::string output;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (output.find('\n') == std::string::npos) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return zolta::fail("the stand-in worker printed no ready line; its log: {}", log_text());
            pollfd readable { .fd = m_output, .events = POLLIN, .revents = 0 };
            int const ready = ::poll(&readable, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            char buffer[256];
            ssize_t const count = ready > 0 ? ::read(m_output, buffer, sizeof(buffer)) : 0;
            if (count <= 0) {
                if (ready > 0)
                    return zolta::fail("the stand-in worker ended before listening; its log: {}", log_text());
                continue;
            }
            output.append(buffer, static_cast<std::size_t>(count));
        }
        auto const colon = output.rfind(':');
        if (colon == std::string::npos)
            return zolta::fail("unexpected ready line: {}", output);
        m_port = static_cast<std::uint16_t>(std::stoi(output.substr(colon + 1)));

        zolta::HttpRequest probe;
        probe.url = base_url() + "/worker-status";
        probe.timeout = std::chrono::seconds(10);
        auto reply = zolta::http_send(probe);
        if (!reply)
            return zolta::fail("the status probe failed: {}", reply.error().message);
        if (!reply->is_success())
            return zolta::fail("the status probe answered {}", reply->status_text());
        return {};
    }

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
        if (::waitpid(m_pid, &status, 0) == m_pid) {
            m_exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_exit_status_known = true;
        }
        m_pid = -1;
        close_handles();
        return true;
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

    StandinWorkerOptions m_options;
    TempDir m_data;
    pid_t m_pid { -1 };
    int m_process { -1 };
    int m_output { -1 };
    std::uint16_t m_port { 0 };
    int m_exit_status { -1 };
    bool m_exit_status_known { false };
};
