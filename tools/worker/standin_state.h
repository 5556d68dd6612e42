#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execution_history.h"
#include "standin_config.h"

namespace standin {

// The controls of one request that streams or waits: a stop flag and the signals sent to it.
class RunControl {
public:
    enum class WaitResult {
        Elapsed,
        Stopped,
        Signalled,
    };

    void request_stop();
    bool stop_requested() const;

    void deliver_signal(std::string signal);

    // Waits for at most `duration`. Ends early on a stop request, or when `awaited_signal` (unless empty)
    // has been delivered; that signal is consumed.
    WaitResult wait(std::chrono::milliseconds duration, std::string_view awaited_signal = {});

    // Waits like wait() for the first signal that begins with `prefix`, which is consumed into `taken`.
    WaitResult wait_for_prefix(std::chrono::milliseconds duration, std::string_view prefix, std::string& taken);

private:
    // Waits for a stop or for the first signal `matches` accepts, which is consumed into `taken`.
    template<typename Matches>
    WaitResult wait_for(std::chrono::milliseconds duration, Matches matches, std::string* taken);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop { false };
    std::deque<std::string> m_signals;
};

enum class RunStatus {
    Running,
    Done,
    Error,
    Stopped,
};

char const* run_status_name(RunStatus status);

// Whether a run shows in the run list (flow runs) or is only tracked for stops and shutdown (batch streams).
enum class RunListing {
    Listed,
    Hidden,
};

struct RunSummary {
    std::string run_id;
    std::string flow_id;
    std::string source;
    RunStatus status { RunStatus::Running };
};

struct AgentSighting {
    double at_seconds { 0 };
    std::string path;
};

// What the stand-in shares between its routes: its configuration, the runs it knows, and the agent's last
// call.
class StandinState {
public:
    explicit StandinState(StandinConfig config);

    StandinConfig const& config() const { return m_config; }

    // Registers a run under its id. Answers nothing when a run of that id is still running.
    std::shared_ptr<RunControl> begin_run(std::string const& run_id, std::string flow_id, std::string source,
        RunListing listing = RunListing::Listed);
    void finish_run(std::string const& run_id, RunStatus status);

    // Delivers a signal to a running run; "stop" and "close" also stop it. Answers false for an unknown id.
    bool signal_run(std::string const& run_id, std::string const& signal);

    // Waits until the run has ended and answers its summary; nothing when the run is unknown or still
    // running after `timeout`.
    std::optional<RunSummary> wait_for_run_end(std::string const& run_id, std::chrono::milliseconds timeout);

    // The listed runs, oldest first.
    std::vector<RunSummary> list_runs() const;
    bool knows_run(std::string const& run_id) const;

    // A stand-in id such as "task_3", unique for the life of the process.
    std::string next_id(std::string_view prefix);

    // The run history and the live stream of execution events.
    ExecutionHistory& history() { return m_history; }

    void note_agent_call(std::string path);
    std::optional<AgentSighting> last_agent_call() const;

    // Whether the last status probe carried the token header (nothing before the first probe).
    void note_status_probe(bool carried_token);
    std::optional<bool> last_status_probe_carried_token() const;

    // How GET /worker-status answers now: as switch_status_mode asked while its time lasts, else as the launch
    // said (QUORVEX_STANDIN_STATUS).
    StatusMode status_mode() const;
    // Answers the status probe as `mode` for `period`, or from now on without one; a switch replaces the last.
    void switch_status_mode(StatusMode mode, std::optional<std::chrono::milliseconds> period);
    // Waits while the status mode is Hang: until a switch or the end of a switched mode's time changes it, the
    // stand-in shuts down, or `limit` has passed. Answers the mode then.
    StatusMode wait_while_status_hangs(std::chrono::milliseconds limit);

    // Stops every run and every wait, so the server can shut down.
    void shut_down();
    // Waits that are not tied to a run (delays of plain replies) watch this control.
    RunControl& shutdown_control() { return m_shutdown_control; }

private:
    struct RunEntry {
        RunSummary summary;
        std::shared_ptr<RunControl> control;
        std::uint64_t order { 0 };
        RunListing listing { RunListing::Listed };
    };

    StandinConfig m_config;
    mutable std::mutex m_mutex;
    std::condition_variable m_run_ended;
    std::map<std::string, RunEntry> m_runs;
    std::uint64_t m_run_order { 0 };
    std::atomic<std::uint64_t> m_next_id { 1 };
    std::optional<AgentSighting> m_agent;
    std::optional<bool> m_status_probe_carried_token;
    // A status mode switched for a while (or for good without an end), and the stand-in's shutdown, under
    // m_status_mutex; m_status_changed wakes the probes that hang.
    struct SwitchedStatus {
        StatusMode mode { StatusMode::Normal };
        std::optional<std::chrono::steady_clock::time_point> until;
    };
    StatusMode status_mode_locked(std::chrono::steady_clock::time_point now) const;
    mutable std::mutex m_status_mutex;
    std::condition_variable m_status_changed;
    std::optional<SwitchedStatus> m_switched_status;
    bool m_shutting_down { false };
    RunControl m_shutdown_control;
    ExecutionHistory m_history;
};

}
