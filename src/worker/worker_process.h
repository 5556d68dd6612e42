#pragma once

// The worker's life: starting it with its environment and log, checking its health, restarting it when it is
// down, and stopping it. The worker process handle and instance id live in WorkerState.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace zolta {

class WorkerState;

// The message ensure_worker_running answers when a freshly started worker never answers healthy.
inline constexpr std::string_view WORKER_START_FAILED_MESSAGE
    = "Bộ chạy flow (worker) không khởi động được sau 30 giây. Hãy tắt hẳn Zolta rồi mở lại; vẫn lỗi thì vào "
      "Cài đặt → Trạng thái chạy để xem chi tiết hoặc bấm nút Báo lỗi.";

// Logged by the exit sequence just before it stops the worker.
inline constexpr std::string_view APP_EXITING_MESSAGE = "app exiting: terminating worker";

// How often and how long ensure_worker_running looks for a fresh worker: 60 checks, each failed one followed
// by a 0.5 s pause, so giving up takes at least 30 s.
inline constexpr int WORKER_START_CHECKS = 60;
inline constexpr std::chrono::milliseconds WORKER_START_CHECK_INTERVAL { 500 };
// Times a start spawns the worker again when it ended before it became healthy on a port picked for it.
inline constexpr int WORKER_START_RESPAWNS = 2;

// The status probe's bound: a process that accepts the connection but never answers must not hold the health
// check, and with it every caller that starts work, the status command and the supervisor.
inline constexpr std::chrono::milliseconds WORKER_STATUS_PROBE_TIMEOUT { 3000 };
// The second, longer look that a worker gets before it is replaced when its status probe timed out: a worker
// that is running but busy (or on a loaded machine) can answer late, and replacing it would kill its runs. A
// worker that refuses the connection, answers with another status or has ended gets no second look.
inline constexpr std::chrono::milliseconds WORKER_BUSY_PROBE_TIMEOUT { 10000 };

inline constexpr std::chrono::seconds WORKER_SUPERVISOR_INTERVAL { 15 };

// How a start sequence waits between health checks. The defaults are the application's; tests replace the
// pause to count the checks without sleeping through them.
struct WorkerStartWait {
    // Sleeps for the given time; answers false when the wait should end early (the application is stopping).
    // Unset: sleeps on `stop`.
    std::function<bool(std::chrono::milliseconds)> pause;
    // Requested when the application stops; ends the wait between checks at once.
    std::stop_token stop;
    std::chrono::milliseconds probe_timeout { WORKER_STATUS_PROBE_TIMEOUT };
    std::chrono::milliseconds busy_probe_timeout { WORKER_BUSY_PROBE_TIMEOUT };
};

struct EnvironmentVariable {
    std::string name;
    std::string value;
    bool operator==(EnvironmentVariable const&) const = default;
};

// The variables spawn_worker sets over the inherited environment, in the order it sets them, for a spawn with
// the given instance id on the current port.
std::vector<EnvironmentVariable> worker_environment(WorkerState& state, std::string const& instance_id);

// Starts a new worker process, first stopping the one it replaces. Waits for a start sequence in progress
// elsewhere to end first. Does not wait for the new worker to answer.
Result<void> spawn_worker(WorkerState& state);

// True when the worker answers the status probe: any 2xx when the port is fixed, else a 2xx JSON reply whose
// "instance" is this spawn's id. Every failure reads as false.
bool worker_state_healthy(WorkerState& state, std::chrono::milliseconds probe_timeout = WORKER_STATUS_PROBE_TIMEOUT);

// Succeeds once a healthy worker runs: reuses a healthy one, else spawns and waits for the new one. Concurrent
// calls run one at a time, each re-checking the health first, so they start one worker between them. A worker
// whose probe timed out while its process runs is replaced only when a second probe, bounded by
// `busy_probe_timeout`, gets no healthy answer either.
Result<void> ensure_worker_running(WorkerState& state, WorkerStartWait const& wait = {});

// Stops and forgets the current worker: kills it (SIGKILL) unless it has already ended, and reaps it.
void reap_worker(WorkerState& state);

// `{folder}/logs/worker.log`, after creating `logs` (a failure to create it shows when the log is opened).
std::filesystem::path worker_log_path(std::filesystem::path const& folder);

// "[{unix seconds}] [zolta] {message}\n", the form of the application's own lines in the worker log.
std::string worker_log_line(std::int64_t unix_seconds, std::string_view message);

// Appends one application line to the worker log. Never fails: a line that cannot be written is dropped.
void log_worker_event(WorkerState& state, std::string_view message);

enum class SupervisorOutcome {
    WorkerHealthy,
    Respawned,
    RespawnFailed,
};

// One pass of the supervisor: when the worker does not answer, ensures it runs again and says so on standard
// error.
SupervisorOutcome supervise_worker_once(WorkerState& state, WorkerStartWait const& wait = {});

// The supervisor task: every 15 s one pass, until `stop` is requested. Started once at setup on its own
// long-running thread.
void supervise_worker(std::shared_ptr<WorkerState> state, std::stop_token stop);

// Appends the exit's line to the worker log once a start in progress has ended (a start ends at its next check
// once the application stops, and none begins after), so that the line is the last word on the worker: no
// start logs or spawns a worker after it.
void log_worker_exit(WorkerState& state, std::string_view message = APP_EXITING_MESSAGE);

// The exit sequence's part for the worker: logs APP_EXITING_MESSAGE as log_worker_exit does and stops the worker.
void terminate_worker_on_exit(WorkerState& state);

}
