#pragma once

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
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
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/result.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

extern char** environ;

// The stand-in account server (zolta-account-server of the build tree) as a child process on 127.0.0.1 on a
// free port. start() returns once it listens; the destructor stops it and reaps it. Tests point the
// application at base_url() through ZOLTA_ACCOUNT_API_URL, queue scripted replies with script() and read what
// it received with requests().
class StandinAccountServer {
public:
    static std::filesystem::path program_path() { return std::filesystem::path(ZOLTA_BUILD_DIR) / "zolta-account-server"; }

    static zolta::Result<std::unique_ptr<StandinAccountServer>> start()
    {
        std::unique_ptr<StandinAccountServer> server(new StandinAccountServer());
        TRY(server->spawn());
        TRY(server->wait_until_listening());
        return server;
    }

    ~StandinAccountServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            if (!wait_for_exit(std::chrono::seconds(10))) {
                ::kill(m_pid, SIGKILL);
                wait_for_exit(std::chrono::seconds(60));
            }
        }
        close_handles();
    }

    StandinAccountServer(StandinAccountServer const&) = delete;
    StandinAccountServer& operator=(StandinAccountServer const&) = delete;

    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", m_port); }

    // Queues one script (or a list of them): {"route": "METHOD pattern", "times", "delay_ms", "status",
    // "headers" ({name: value}, or [[name, value]...] where a name repeats), "body" or "json", "rotate_session"}.
    zolta::Result<void> script(nlohmann::json const& scripts) const
    {
        zolta::HttpRequest request;
        request.method = zolta::HttpMethod::Post;
        request.url = base_url() + "/__standin/script";
        request.set_json_body(scripts);
        request.timeout = std::chrono::seconds(10);
        auto reply = zolta::http_send(request);
        if (!reply)
            return zolta::fail("script: {}", reply.error().message);
        if (reply->status != 204)
            return zolta::fail("script refused: {} {}", reply->status_text(), reply->body);
        return {};
    }

    // Every request received so far, in order: {method, path, query, headers, body}.
    nlohmann::json requests() const
    {
        zolta::HttpRequest request;
        request.url = base_url() + "/__standin/requests";
        request.timeout = std::chrono::seconds(10);
        auto reply = zolta::http_send(request);
        if (!reply || !reply->is_success())
            return nlohmann::json::array();
        return nlohmann::json::parse(reply->body, nullptr, false);
    }

    // The requests to one path.
    std::vector<nlohmann::json> requests_to(std::string_view path) const
    {
        std::vector<nlohmann::json> found;
        for (auto const& request : requests()) {
            if (request.value("path", "") == path)
                found.push_back(request);
        }
        return found;
    }

    // A header of a recorded request (names compared ignoring ASCII case); empty when absent.
    static std::string header_of(nlohmann::json const& request, std::string_view name)
    {
        for (auto const& header : request.value("headers", nlohmann::json::array())) {
            auto const& header_name = header[0].get_ref<std::string const&>();
            if (header_name.size() == name.size()
                && std::equal(header_name.begin(), header_name.end(), name.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
                return header[1].get<std::string>();
        }
        return {};
    }

    // What the stand-in wrote on standard error (its request log: methods, paths and statuses only).
    std::string log_text() const { return zolta::read_file(m_folder / "account-server.log").value_or(""); }

private:
    StandinAccountServer() = default;

    zolta::Result<void> spawn()
    {
        int output_pipe[2];
        if (::pipe2(output_pipe, O_CLOEXEC) != 0)
            return zolta::fail("pipe: {}", zolta::os_error_text(errno));
        m_output = output_pipe[0];
        std::string const log_path = (m_folder / "account-server.log").string();

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

        std::string const program = program_path().string();
        std::string const parent = std::to_string(::getpid());
        std::vector<char*> arguments { const_cast<char*>(program.c_str()), const_cast<char*>("--port"),
            const_cast<char*>("0"), const_cast<char*>("--parent-pid"), const_cast<char*>(parent.c_str()), nullptr };
        int const spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, arguments.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output_pipe[1]);
        if (spawned != 0) {
            m_pid = -1;
            return zolta::fail("cannot start {}: {}", program, zolta::os_error_text(spawned));
        }
        m_process = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        return {};
    }

    // Reads the ready line "zolta-account-server listening on http://HOST:PORT".
    zolta::Result<void> wait_until_listening()
    {
        std::string output;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (output.find('\n') == std::string::npos) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return zolta::fail("the stand-in account server printed no ready line; its log: {}", log_text());
            pollfd readable { .fd = m_output, .events = POLLIN, .revents = 0 };
            int const ready = ::poll(&readable, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            char buffer[256];
            ssize_t const count = ready > 0 ? ::read(m_output, buffer, sizeof(buffer)) : 0;
            if (count <= 0) {
                if (ready > 0)
                    return zolta::fail("the stand-in account server ended before listening; its log: {}", log_text());
                continue;
            }
            output.append(buffer, static_cast<std::size_t>(count));
        }
        auto const colon = output.rfind(':');
        if (colon == std::string::npos)
            return zolta::fail("unexpected ready line: {}", output);
        m_port = static_cast<std::uint16_t>(std::stoi(output.substr(colon + 1)));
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
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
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

    TempDir m_folder;
    pid_t m_pid { -1 };
    int m_process { -1 };
    int m_output { -1 };
    std::uint16_t m_port { 0 };
};
