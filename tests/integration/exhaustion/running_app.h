#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/free_port.h"
#include "support/interface_line.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

extern char** environ;

inline constexpr std::size_t MIB = 1024 * 1024;
// The memory the tests of this folder hold the application to: at most PEAK_LIMIT_MB at the peak of an attack,
// and back within GIVEN_BACK_WITHIN_MB of the level before it once it is over. IDLE_MB is what the application
// holds idle in a plain build; the limits are counted from the level before the attack, which in a sanitized
// build holds the sanitizer's own memory as well.
inline constexpr double IDLE_MB = 20;
inline constexpr double PEAK_LIMIT_MB = 600;
inline constexpr double GIVEN_BACK_WITHIN_MB = 64;
// How long the memory may take to come back once an attack is over: a bound for memory kept, far beyond the
// second after which the application hands freed pages back.
inline constexpr std::chrono::milliseconds GIVE_BACK_PATIENCE = scaled(std::chrono::seconds(60));

// A value of a process's status file in megabytes ("VmRSS", "VmHWM").
inline std::optional<double> status_mb(pid_t pid, std::string const& key)
{
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key + ":"))
            return static_cast<double>(std::stoull(line.substr(key.size() + 1))) / 1024.0;
    }
    return std::nullopt;
}

// The process's resident memory once it is back within GIVEN_BACK_WITHIN_MB of `before_mb`, or, when it is not
// back after GIVE_BACK_PATIENCE, what it holds then.
inline std::optional<double> resident_once_given_back(pid_t pid, double before_mb)
{
    // The reading that ends the wait is the one answered: a later look could find the memory a page above it.
    auto const settled = std::chrono::steady_clock::now() + GIVE_BACK_PATIENCE;
    auto resident = status_mb(pid, "VmRSS");
    while (resident && *resident - before_mb >= GIVEN_BACK_WITHIN_MB && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        resident = status_mb(pid, "VmRSS");
    }
    return resident;
}

// The highest resident memory of a process while it lives: the kernel's own mark, set back at the start, and
// a look every 10 ms besides (for a kernel without the mark).
class PeakWatch {
public:
    explicit PeakWatch(pid_t pid)
        : m_pid(pid)
    {
        std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
        m_watch = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (auto resident = status_mb(m_pid, "VmRSS"))
                    note(*resident);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    double peak()
    {
        if (auto mark = status_mb(m_pid, "VmHWM"))
            note(*mark);
        std::lock_guard lock(m_mutex);
        return m_peak;
    }

private:
    void note(double value)
    {
        std::lock_guard lock(m_mutex);
        m_peak = std::max(m_peak, value);
    }

    pid_t m_pid;
    std::mutex m_mutex;
    double m_peak { 0 };
    std::jthread m_watch;
};

// The built application, headless, with its REST API switched on, started under a limit of open files from
// an empty home: what the tests of this folder attack, and the ways in that its own clients have (the REST key,
// the page's token).
class RunningApp {
public:
    // `open_files` is prlimit's "soft:hard"; `sanitizer_options` are added to the sanitizer's (a sanitized build
    // reads them, any other ignores them); `extra_variables` are set in its environment besides. Fails the calling
    // test when the application does not come up.
    void start(std::string const& open_files, std::string const& sanitizer_options = "",
        std::map<std::string, std::string> const& extra_variables = {})
    {
        m_root = std::make_unique<TempDir>();
        m_process = std::make_unique<ChildProcess>();
        m_api_port = static_cast<std::uint16_t>(free_port());

        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text(*entry);
            auto const equals = text.find('=');
            if (equals == std::string_view::npos || text.starts_with("QUORVEX_") || text.starts_with("ZOLTA_")
                || text.starts_with("XDG_") || text.starts_with("DISPLAY") || text.starts_with("WAYLAND_"))
                continue;
            variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
        }
        auto const root = m_root->path();
        std::filesystem::create_directories(root / "home");
        variables["HOME"] = (root / "home").string();
        variables["XDG_DATA_HOME"] = (root / "data").string();
        variables["XDG_CONFIG_HOME"] = (root / "config").string();
        variables["QUORVEX_API_PORT"] = std::to_string(m_api_port);
        // The sanitizer's leak scan at exit is no part of what is tried here.
        char const* sanitizer = std::getenv("ASAN_OPTIONS");
        variables["ASAN_OPTIONS"] = (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "") + "detect_leaks=0"
            + (sanitizer_options.empty() ? "" : ":" + sanitizer_options);
        for (auto const& [name, value] : extra_variables)
            variables[name] = value;
        std::vector<std::string> environment;
        for (auto const& [name, value] : variables)
            environment.push_back(name + "=" + value);

        auto const program = (std::filesystem::path(ZOLTA_BUILD_DIR) / "quorvex-app").string();
        auto spawned = m_process->spawn("/usr/bin/prlimit", { "--nofile=" + open_files, "--", program, "--headless" },
            root / "stderr.txt", environment);
        ASSERT_TRUE(spawned) << spawned.error();
        auto line = m_process->read_first_line("the application");
        ASSERT_TRUE(line) << line.error();
        ASSERT_TRUE(line->starts_with(INTERFACE_LINE_PREFIX)) << *line;
        auto printed = read_interface_line(*line);
        m_token = std::move(printed.token);
        m_ui_port = printed.port;

        auto enabled = invoke(R"({"cmd":"set_api_enabled","args":{"enabled":true}})");
        ASSERT_TRUE(enabled) << m_process->log_text();
        m_api_key = nlohmann::json::parse(*enabled)["value"]["apiKey"].get<std::string>();
        // The API's server starts on its own task after the switch: until it listens, a connection is refused.
        bool serving = false;
        for (auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
             !serving && std::chrono::steady_clock::now() < deadline;) {
            serving = answered(m_api_port, health_request(), EVENT_PATIENCE).has_value();
            if (!serving)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(serving) << m_process->log_text();
    }

    void stop()
    {
        if (m_process)
            m_process->terminate(scaled(std::chrono::seconds(60)));
        m_process.reset();
        m_root.reset();
    }

    ChildProcess& process() { return *m_process; }
    // The folder the application lives in (its home, its data, its log), its home and its data folder.
    std::filesystem::path const& root() const { return m_root->path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path app_data() const { return root() / "data" / "com.quorvex.app"; }
    std::filesystem::path data_dir() const { return app_data(); }
    std::uint16_t api_port() const { return m_api_port; }
    std::uint16_t ui_port() const { return m_ui_port; }
    std::string const& token() const { return m_token; }
    std::string const& api_key() const { return m_api_key; }

    // The answer's body when one whole answer with status 200 came within `patience` on a fresh connection.
    static std::optional<std::string> answered(std::uint16_t port, std::string const& request, std::chrono::milliseconds patience)
    {
        auto reply = ok_reply(port, request, patience);
        if (!reply)
            return std::nullopt;
        return reply->substr(reply->find("\r\n\r\n") + 4);
    }

    static std::string host(std::uint16_t port) { return fmt::format("Host: 127.0.0.1:{}\r\n", port); }

    std::string health_request() const
    {
        return fmt::format("GET /api/v1/health HTTP/1.1\r\n{}\r\n", host(m_api_port));
    }

    // The head of a bridge command whose JSON body of `length` bytes follows.
    std::string command_head(std::size_t length) const
    {
        return fmt::format("POST /__bridge/invoke HTTP/1.1\r\n{}x-zolta-bridge-token: {}\r\n"
                           "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
            host(m_ui_port), m_token, length);
    }

    std::string command_request(std::string const& body) const { return command_head(body.size()) + body; }

    std::optional<std::string> invoke(std::string const& body, std::chrono::milliseconds patience = EVENT_PATIENCE) const
    {
        return answered(m_ui_port, command_request(body), patience);
    }

    // The head of an upload whose multipart body of `length` bytes, with the boundary `boundary`, follows.
    std::string upload_head(std::size_t length, std::string_view boundary) const
    {
        return fmt::format("POST /upload HTTP/1.1\r\n{}x-api-key: {}\r\nContent-Type: multipart/form-data; boundary={}\r\n"
                           "Content-Length: {}\r\n\r\n",
            host(m_api_port), m_api_key, boundary, length);
    }

private:
    std::unique_ptr<TempDir> m_root;
    std::unique_ptr<ChildProcess> m_process;
    std::uint16_t m_api_port { 0 };
    std::uint16_t m_ui_port { 0 };
    std::string m_token;
    std::string m_api_key;
};

// A test of the memory of the running application. A sanitized build keeps every freed block for a while to
// catch its later use, which holds memory the application gave back; the application's own memory is what these
// tests measure.
class ApplicationMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { m_app.start("1024:4096", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"); }
    void TearDown() override { m_app.stop(); }

    RunningApp m_app;
};
