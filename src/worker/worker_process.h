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
// check, and with it every caller that starts work, the status command and the supervisor. A worker whose
// process runs is not replaced for missing it: it is asked again, for longer (WORKER_UNANSWERED_LIMIT).
inline constexpr std::chrono::milliseconds WORKER_STATUS_PROBE_TIMEOUT { 3000 };
// How long a worker whose process runs may go without answering its status probe before it is replaced.
// Replacing a worker kills every run in flight on it, so only a silence far past any pause of a worker at work
// counts: one that parses several large flows at once, holds its loop for a run or shares a loaded machine
// answers late, but answers. Two minutes is four times the longest start the application waits for, and a
// worker silent for that long serves nobody. A worker whose process has ended is replaced at once, and a reply
// that came but could not be read is an answer.
inline constexpr std::chrono::milliseconds WORKER_UNANSWERED_LIMIT = std::chrono::minutes(2);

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
    std::chrono::milliseconds unanswered_limit { WORKER_UNANSWERED_LIMIT };

    // Pauses between two checks for `duration` as `pause` says, else on `stop` (which the caller folds the
    // application's stop into); false when the wait is to end.
    bool pause_between_checks(std::chrono::milliseconds duration, std::stop_token const& stop) const;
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

// Succeeds once a worker runs that answers: reuses one that answers its status probe (also with a reply that
// could not be read), else spawns and waits for a new one. Concurrent starts run one at a time, each re-checking
// the worker first, so they start one worker between them. A worker whose process runs and that does not
// answer is waited for, and replaced only once it has been silent for `unanswered_limit`; one whose process has
// ended is replaced at once.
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
    // The worker answers (or answered late, or with a reply that could not be read): it is kept.
    WorkerHealthy,
    Respawned,
    RespawnFailed,
    // The application stopped before the pass could tell.
    Stopped,
};

// One pass of the supervisor: when the worker's process has ended, or it has not answered its status probe for
// the wait's `unanswered_limit`, ensures it runs again and says so on standard error. A worker that is silent
// for less while its process runs is waited for within the pass.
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
