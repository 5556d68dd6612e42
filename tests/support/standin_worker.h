#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/result.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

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
        if (!worker.m_process.wait_for_exit(limit))
            return zolta::fail("the stand-in worker did not end within {} ms", limit.count());
        return worker.m_process.exit_status().value_or(-1);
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
    std::string log_text() const { return m_process.log_text(); }

    // Waits for the process to end on its own; answers its exit status, or nothing when it still runs after
    // `limit`.
    std::optional<int> wait_until_ended(std::chrono::milliseconds limit)
    {
        if (!m_process.wait_for_exit(limit))
            return std::nullopt;
        return m_process.exit_status();
    }

    // Stops the process the gentle way and reaps it once it has ended, so that what it was still writing is
    // complete. Answers its exit status.
    std::optional<int> stop()
    {
        m_process.terminate(EVENT_PATIENCE);
        return m_process.exit_status();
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

    zolta::Result<void> spawn() { return m_process.spawn(program_path(), {}, m_data / "worker.log", build_environment()); }

    // Reads the ready line "quorvex-worker listening on http://HOST:PORT", then makes sure the status probe
    // answers.
    zolta::Result<void> wait_until_listening()
    {
        m_port = TRY(m_process.read_listening_port("the stand-in worker"));

        zolta::HttpRequest probe;
        probe.url = base_url() + "/worker-status";
        auto reply = zolta::http_send(probe);
        if (!reply)
            return zolta::fail("the status probe failed: {}", reply.error().message);
        if (!reply->is_success())
            return zolta::fail("the status probe answered {}", reply->status_text());
        return {};
    }

    StandinWorkerOptions m_options;
    TempDir m_data;
    // Declared after the data folder, so the process is killed before its folder is removed.
    ChildProcess m_process;
    std::uint16_t m_port { 0 };
};
