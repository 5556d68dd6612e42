#pragma once

// What the figures of the application under a load of documents share: a freshly started application with its
// REST API on and its worker started, a command on a connection of its own, the process's memory, the rows that
// report it at a load's peak and after, and a probe that keeps asking a cheap command while the load goes on.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "support/app_session.h"

namespace zolta::bench {

struct LoadedApp {
    std::unique_ptr<AppSession> app;
    std::string api_key;
};

// Starts the application, switches its REST API on and starts its worker, then lets it settle a moment before
// anything is measured. `open_file_limits`, as "SOFT:HARD", starts it under those limits of open files.
Result<LoadedApp> start_loaded_app(BenchArguments const& options, std::optional<std::string> const& open_file_limits = std::nullopt);

// One command through the bridge on a connection of its own, waiting as long as it takes: its whole reply.
Result<nlohmann::json> invoke_alone(AppSession& session, std::string const& command, nlohmann::json const& arguments);
// The same by the interface's port and secret, for a caller that may outlive the session.
Result<nlohmann::json> invoke_alone(std::uint16_t ui_port, std::string const& token, std::string const& command,
    nlohmann::json const& arguments);

double resident_mb(pid_t pid);

// The rows of a load's memory: at the peak (below `peak_limit`) and `settle` after (back within 64 MB of before).
void print_memory(std::string const& name, double before, double peak, double after, std::chrono::seconds settle,
    double peak_limit);

// Asks `command` (a cheap one, get_platform, unless said) every `every` on connections of its own while it lives,
// and keeps the slowest answer and how many went unanswered.
class CommandProbe {
public:
    explicit CommandProbe(AppSession& session, std::string command = "get_platform",
        std::chrono::milliseconds every = std::chrono::milliseconds(50), nlohmann::json args = nlohmann::json::object());
    ~CommandProbe();
    CommandProbe(CommandProbe const&) = delete;
    CommandProbe& operator=(CommandProbe const&) = delete;

    // Stops asking; the slowest answer in milliseconds.
    double stop();
    // How many were answered, and how many were not.
    int asked() const { return m_asked; }
    int failed() const { return m_failed; }

private:
    std::atomic<double> m_slowest_ms { 0 };
    std::atomic<int> m_asked { 0 };
    std::atomic<int> m_failed { 0 };
    std::jthread m_probe;
};

}
