#pragma once

// The built application started headless as its own process, for the tests that start, stop and launch it.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "support/free_port.h"
#include "support/interface_line.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

extern char** environ;

using Json = nlohmann::json;

// The built application started as a person would on a fresh machine: `quorvex-app --headless` with an empty
// home and data folder, its stand-ins found beside it in the build tree. Its standard error goes to a file of
// the given name in the root folder.
class HeadlessApp {
public:
    explicit HeadlessApp(TempDir const& root, std::string error_log_name = "stderr.txt")
        : m_root(root.path())
        , m_error_log(m_root / error_log_name)
    {
    }

    ~HeadlessApp()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait_for_exit();
        }
        if (m_output >= 0)
            ::close(m_output);
        if (m_process >= 0)
            ::close(m_process);
    }

    // `extra` follows "--headless" on the command line.
    bool start(std::map<std::string, std::string> const& extra_variables = {}, std::vector<std::string> extra = {})
    {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text(*entry);
            auto equals = text.find('=');
            if (equals == std::string_view::npos || text.starts_with("QUORVEX_") || text.starts_with("ZOLTA_")
                || text.starts_with("XDG_") || text.starts_with("DISPLAY") || text.starts_with("WAYLAND_"))
                continue;
            variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
        }
        variables["HOME"] = (m_root / "home").string();
        variables["XDG_DATA_HOME"] = (m_root / "data").string();
        variables["XDG_CONFIG_HOME"] = (m_root / "config").string();
        std::filesystem::create_directories(m_root / "home");
        for (auto const& [name, value] : extra_variables)
            variables[name] = value;

        std::vector<std::string> environment;
        for (auto const& [name, value] : variables)
            environment.push_back(name + "=" + value);
        std::vector<char*> environment_pointers;
        for (auto& entry : environment)
            environment_pointers.push_back(entry.data());
        environment_pointers.push_back(nullptr);

        int output_pipe[2];
        if (::pipe2(output_pipe, O_CLOEXEC) != 0)
            return false;
        m_output = output_pipe[0];
        std::string program = (std::filesystem::path(ZOLTA_BUILD_DIR) / "quorvex-app").string();
        std::string error_log = m_error_log.string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> arguments { program.data(), const_cast<char*>("--headless") };
        for (auto& argument : extra)
            arguments.push_back(argument.data());
        arguments.push_back(nullptr);
        int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, arguments.data(),
            environment_pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(output_pipe[1]);
        if (spawned != 0) {
            m_pid = -1;
            return false;
        }
        m_process = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        return true;
    }

    // The first line the application prints, or what it printed before ending or falling silent.
    std::string first_line(std::chrono::milliseconds limit = EVENT_PATIENCE)
    {
        std::string output;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (output.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd readable { .fd = m_output, .events = POLLIN, .revents = 0 };
            int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            char buffer[256];
            ssize_t count = ::read(m_output, buffer, sizeof(buffer));
            if (count <= 0)
                break;
            output.append(buffer, static_cast<std::size_t>(count));
        }
        return output.substr(0, output.find('\n'));
    }

    // Sends SIGTERM and answers the exit status, or -1 when the process did not end normally in time.
    int stop(std::chrono::milliseconds limit = EVENT_PATIENCE)
    {
        ::kill(m_pid, SIGTERM);
        return wait_for_exit(limit);
    }

    // Ends the application at once, unless it has ended already.
    void kill_now()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        wait_for_exit();
    }

    std::string errors() const { return zolta::read_file(m_error_log).value_or(""); }

    // Answers the exit status, or -1 when the process did not end normally in time.
    int wait_for_exit(std::chrono::milliseconds limit = EVENT_PATIENCE)
    {
        pollfd ended { .fd = m_process, .events = POLLIN, .revents = 0 };
        if (m_process >= 0 && ::poll(&ended, 1, static_cast<int>(limit.count())) <= 0)
            return -1;
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::filesystem::path m_root;
    std::filesystem::path m_error_log;
    pid_t m_pid { -1 };
    int m_output { -1 };
    int m_process { -1 };
};

inline std::filesystem::path app_data_of(TempDir const& root)
{
    return root / "data" / "com.quorvex.app";
}

// Calls a command over the browser transport of the address a start printed.
inline Json invoke_at(std::string const& printed_line, std::string const& command)
{
    auto const printed = read_interface_line(printed_line);
    httplib::Client client("127.0.0.1", printed.port);
    client.set_read_timeout(EVENT_PATIENCE);
    auto reply = client.Post("/__bridge/invoke", { { "x-zolta-bridge-token", printed.token } },
        Json { { "cmd", command }, { "args", Json::object() } }.dump(), "application/json");
    return reply ? Json::parse(reply->body, nullptr, false) : Json();
}
