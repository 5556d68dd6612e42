#include "worker/worker_process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/crypto.h"
#include "core/either_stop.h"
#include "core/files.h"
#include "core/open_file_limit.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "net/http_client.h"
#include "platform/app_context.h"
#include "state/account_api_base_url.h"
#include "state/worker_port.h"
#include "state/worker_state.h"
#include "worker/handoff_file.h"
#include "worker/spawn_setup.h"
#include "worker/worker_calls_stop.h"
#include "worker/worker_entries.h"
#include "worker/worker_liveness.h"
#include "worker/worker_protocol.h"

extern char** environ;

namespace zolta {

namespace fs = std::filesystem;

namespace {

// The REST server's default port; the worker is told this one whatever port the server really uses.
constexpr std::string_view WORKER_REST_API_PORT = "3890";

// Counts the worker starts of the process (of any state) that have ended, well or not, so that a caller of
// ensure_worker_running can tell whether a start ended while it probed.
std::atomic<std::uint64_t> g_worker_starts_ended { 0 };

// Counts one start as ended when it leaves scope; declared after the start lock, so it counts before the
// lock is released.
struct WorkerStartCount {
    WorkerStartCount() = default;
    WorkerStartCount(WorkerStartCount const&) = delete;
    WorkerStartCount& operator=(WorkerStartCount const&) = delete;
    ~WorkerStartCount() { ++g_worker_starts_ended; }
};

constexpr std::string_view START_WAIT_STOPPED
    = "Stopped waiting for the worker to start: the application is shutting down.";

void print_to_stderr(std::string const& line)
{
    // One write per line, so lines from different threads never interleave mid-line.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

template<typename T>
std::optional<T> snapshot_or_none(Guarded<T>& member)
{
    auto value = member.snapshot();
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

// The inherited environment with `variables` set over it in order; a variable already present is replaced in
// place.
std::vector<std::string> merged_environment(std::vector<EnvironmentVariable> const& variables)
{
    std::vector<std::string> entries;
    std::map<std::string, std::size_t, std::less<>> index_of;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        if (auto equals = text.find('='); equals != std::string_view::npos)
            index_of.emplace(std::string(text.substr(0, equals)), entries.size());
        entries.emplace_back(text);
    }
    for (auto const& variable : variables) {
        std::string entry = variable.name + "=" + variable.value;
        if (auto found = index_of.find(variable.name); found != index_of.end()) {
            entries[found->second] = std::move(entry);
        } else {
            index_of.emplace(variable.name, entries.size());
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

struct WorkerCommand {
    std::string program;
    std::vector<std::string> arguments; // the first is the program as it was named
};

WorkerCommand worker_command(WorkerState& state, fs::path const& entry)
{
    // The worker starts in the data folder, so an entry named relative to the application's own working folder
    // would no longer be found there; it is made absolute first.
    std::error_code error;
    fs::path absolute_entry = fs::absolute(entry, error);
    if (error)
        absolute_entry = entry;
    std::string const entry_text = absolute_entry.string();
    if (equals_ignoring_ascii_case(absolute_entry.extension().native(), ".py"))
        return { state.python_bin(), { state.python_bin(), entry_text } };
    return { entry_text, { entry_text } };
}

// Starts the process; answers its id or the system's error number.
std::expected<pid_t, int> start_process(WorkerCommand const& command, fs::path const& working_folder,
    std::vector<std::string> environment, int log_fd)
{
    SpawnSetup setup;
    int failed = 0;
    auto check = [&failed](int result) {
        if (result != 0 && failed == 0)
            failed = result;
    };

    // Standard input stays the application's; output and errors go to the log, or nowhere without one.
    if (log_fd >= 0) {
        check(posix_spawn_file_actions_adddup2(setup.actions(), log_fd, STDOUT_FILENO));
        check(posix_spawn_file_actions_adddup2(setup.actions(), log_fd, STDERR_FILENO));
    } else {
        check(posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
        check(posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    }
    // Descriptors that some library opened without close-on-exec (sockets, the REST listener, files) must not
    // live on in the worker, where they would keep ports bound and files open after the application ends.
    check(posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1));
    check(posix_spawn_file_actions_addchdir_np(setup.actions(), working_folder.c_str()));

    // The worker starts with no signal blocked and with the usual handling of the signals an application
    // commonly ignores or waits for on a thread of its own, whatever this process set for itself.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    for (int signal_number : { SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM })
        sigaddset(&default_signals, signal_number);
    check(posix_spawnattr_setsigmask(setup.attributes(), &no_signals));
    check(posix_spawnattr_setsigdefault(setup.attributes(), &default_signals));
    check(posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    if (failed != 0)
        return std::unexpected(failed);

    std::vector<std::string> arguments = command.arguments;
    std::vector<char*> argument_pointers;
    for (auto& argument : arguments)
        argument_pointers.push_back(argument.data());
    argument_pointers.push_back(nullptr);
    std::vector<char*> environment_pointers;
    for (auto& entry : environment)
        environment_pointers.push_back(entry.data());
    environment_pointers.push_back(nullptr);

    // The p form looks a bare interpreter name ("python3") up in PATH; a path with a slash is used as it is.
    pid_t pid = -1;
    int const result = ::posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attributes(),
        argument_pointers.data(), environment_pointers.data());
    if (result != 0)
        return std::unexpected(result);
    give_started_program_the_usual_file_limit(pid);
    return pid;
}

// Kills a child that is still running and reaps it.
void kill_and_reap(pid_t pid)
{
    int status = 0;
    pid_t const checked = ::waitpid(pid, &status, WNOHANG);
    // 0: still running. The pid answers for our own unreaped child, so it cannot belong to another process
    // yet; once reaped (or when something else reaped it, -1) it might, and it is left alone.
    if (checked != 0)
        return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

Result<void> spawn_worker_locked(WorkerState& state)
{
    reap_worker(state);

    if (!state.worker_port_fixed()) {
        auto const current = state.worker_port().load();
        auto const picked = state::pick_worker_port(state.worker_host(), current);
        if (picked != current)
            state.worker_port().store(picked);
    }

    std::string const instance_id = state::generate_secret();
    // With its lock broken the id goes unrecorded and the health check never matches it; the spawn goes on.
    (void)state.worker_instance_id().set(instance_id);

    fs::path const entry = TRY(state.worker_entry_path());
    WorkerCommand const command = worker_command(state, entry);

    (void)make_directories(state.library_root_dir() / "media");

    if (auto const& cloak_bin = state.cloak_bin_dir()) {
        if (auto copied = helpers::ensure_cloak_cache_populated(*cloak_bin, state.cloak_cache_dir()); !copied)
            print_to_stderr(fmt::format("[cloak] không copy được cache bundle sẵn: {}\n", copied.error()));
    }

    auto environment = merged_environment(worker_environment(state, instance_id));

    fs::path const log_path = worker_log_path(state.app_data_dir());
    UniqueFd log_file(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));

    auto const port = state.worker_port().load();
    auto const mcp_enabled = state.mcp_enabled().snapshot();
    if (mcp_enabled && *mcp_enabled) {
        if (auto written = write_runtime_handoff(state.worker_host(), port, state.worker_token()); !written)
            print_to_stderr(fmt::format("runtime handoff: {}\n", written.error()));
    } else {
        (void)clear_runtime_handoff();
    }

    auto started = start_process(command, state.app_data_dir(), std::move(environment), log_file.get());
    if (!started) {
        auto const reason = os_error_text(started.error());
        log_worker_event(state, fmt::format("spawn FAILED: {}", reason));
        return fail("Failed to spawn worker process: {}", reason);
    }
    pid_t const pid = *started;
    log_worker_event(state, fmt::format("spawned worker pid={} port={}", pid, port));

    if (!state.worker_process().set(WorkerProcessHandle { .pid = pid, .started_at = std::chrono::steady_clock::now() })) {
        // Nothing could ever stop a worker that is not recorded, so it is stopped now.
        kill_and_reap(pid);
        return fail(state.worker_process().lock_error());
    }
    return {};
}

}

std::vector<EnvironmentVariable> worker_environment(WorkerState& state, std::string const& instance_id)
{
    std::string cache_dir = path_text(state.cloak_cache_dir());
    if (auto configured = helpers::configured_cloak_cache_dir())
        cache_dir = path_text(*configured);

    std::vector<EnvironmentVariable> variables {
        { "QUORVEX_WORKER_HOST", state.worker_host() },
        { "QUORVEX_WORKER_PORT", std::to_string(state.worker_port().load()) },
        { "QUORVEX_MEDIA_DIR", path_text(state.library_root_dir() / "media") },
        { "QUORVEX_FLOWS_DIR", path_text(state.user_flows_dir()) },
        { "QUORVEX_BACKEND_URL", account_api_base_url() },
        { "QUORVEX_STORE_MANIFEST", path_text(state.store_manifest_path()) },
        { "QUORVEX_FLOW_TRUST", path_text(state.flow_trust_path()) },
        { "QUORVEX_REST_API_PORT", std::string(WORKER_REST_API_PORT) },
        { "QUORVEX_PUBLIC_URL", snapshot_or_none(state.public_url()).value_or(std::nullopt).value_or("") },
        { "QUORVEX_SETTINGS_PATH", path_text(state.config_path()) },
        { "QUORVEX_WORKER_TOKEN", state.worker_token() },
        { "QUORVEX_WORKER_INSTANCE", instance_id },
        { "QUORVEX_IDLE_TIMEOUT", "0" },
        { "QUORVEX_PARENT_PID", std::to_string(::getpid()) },
        { "ZIZEZURARODO_CACHE_DIR", std::move(cache_dir) },
        { "QUORVEX_SENTRY_DSN", snapshot_or_none(state.cached_sentry_dsn()).value_or(std::nullopt).value_or("") },
        { "QUORVEX_SENTRY_RELEASE", std::string(platform::app::VERSION) },
    };

    bool const sentry_enabled = snapshot_or_none(state.sentry_enabled()).value_or(false);
    if (sentry_enabled) {
        if (auto profile = snapshot_or_none(state.account_profile()).value_or(std::nullopt)) {
            variables.push_back({ "QUORVEX_CUSTOMER_ID", profile->id });
            variables.push_back({ "QUORVEX_CUSTOMER_EMAIL", profile->email });
        }
    }
    return variables;
}

bool WorkerStartWait::pause_between_checks(std::chrono::milliseconds duration, std::stop_token const& stop) const
{
    if (stop.stop_requested())
        return false;
    if (pause)
        return pause(duration);
    return sleep_for(duration, stop);
}

Result<void> spawn_worker(WorkerState& state)
{
    std::lock_guard start(state.worker_start_mutex());
    WorkerStartCount const counted;
    WorkerStartWatch::StartUnderWay const under_way(state.worker_starts());
    return spawn_worker_locked(state);
}

namespace {

// The start sequence, run under the start lock: spawns the worker and waits for it to answer.
Result<void> start_worker_locked(WorkerState& state, WorkerStartWait const& wait, std::stop_token const& stop)
{
    // Once the application stops, no new worker is started: the exit is about to stop the current one.
    if (stop.stop_requested())
        return fail(std::string(START_WAIT_STOPPED));
    TRY(spawn_worker_locked(state));

    int respawns_left = WORKER_START_RESPAWNS;
    for (int check = 0; check < WORKER_START_CHECKS; ++check) {
        // The exit waits for this start to end before it logs its line and stops the worker.
        if (stop.stop_requested())
            return fail(std::string(START_WAIT_STOPPED));
        if (worker_state_healthy(state, wait.probe_timeout)) {
            log_worker_event(state, fmt::format("worker healthy at {}", state.base_url()));
            return {};
        }
        // Another program can take the port picked for the worker before the worker binds it (several
        // applications starting at once); the worker then ends at once, and waiting out the start for a process
        // that is gone would only delay the failure. It starts again on a port picked afresh. A fixed port is
        // left alone: whatever answers there may be the worker.
        if (!state.worker_port_fixed() && respawns_left > 0 && recorded_worker_ended(state)) {
            --respawns_left;
            log_worker_event(state, "worker ended before it became healthy; starting it again");
            TRY(spawn_worker_locked(state));
        }
        if (!wait.pause_between_checks(WORKER_START_CHECK_INTERVAL, stop))
            return fail(std::string(START_WAIT_STOPPED));
    }

    // The process is left running: the supervisor or the next caller looks at it again, and replaces it only
    // once it has ended or been silent for the unanswered limit.
    log_worker_event(state, "worker did NOT become healthy within 30s — check the traceback above");
    return fail(std::string(WORKER_START_FAILED_MESSAGE));
}

// The start sequence for a worker that a look begun when `starts_before_look` starts had ended found to be
// replaced. Answers nothing, and starts nothing, when a start ended meanwhile: the worker that start left is
// looked at afresh, since it may answer, or be too new to replace.
std::optional<Result<void>> start_worker_found_down(WorkerState& state, WorkerStartWait const& wait,
    std::stop_token const& stop, std::uint64_t starts_before_look)
{
    std::lock_guard start(state.worker_start_mutex());
    if (g_worker_starts_ended.load() != starts_before_look)
        return std::nullopt;
    WorkerStartCount const counted;
    // Work that waits for the worker rather than starting it (the queue) holds back until this start has ended.
    WorkerStartWatch::StartUnderWay const under_way(state.worker_starts());
    return start_worker_locked(state, wait, stop);
}

}

bool worker_state_healthy(WorkerState& state, std::chrono::milliseconds probe_timeout)
{
    return probe_worker_status(state, probe_timeout) == StatusProbe::Healthy;
}

Result<void> ensure_worker_running(WorkerState& state, WorkerStartWait const& wait)
{
    // The caller's stop, or the application's: a start that nobody can stop would hold the exit for 30 s.
    EitherStop either(wait.stop, worker_calls_stop());
    std::stop_token const stop = either.token();
    // Once the application stops, the worker is about to be stopped: nothing is started or reported on.
    if (stop.stop_requested())
        return fail(std::string(START_WAIT_STOPPED));
    // Most calls find the worker healthy; they look at it before taking the start lock, so that requests on many
    // connections do not wait for one another's probes. Only a start is serialised. A caller that finds a start
    // that ended while it looked looks again: that start may have brought the worker up.
    for (;;) {
        std::uint64_t const starts_before_look = g_worker_starts_ended.load();
        auto const look = look_at_worker(state, wait, stop);
        if (look == WorkerLook::Stopped || stop.stop_requested())
            return fail(std::string(START_WAIT_STOPPED));
        if (look == WorkerLook::Answers) {
            log_worker_event(state, "worker already healthy, reusing existing process");
            return {};
        }
        if (auto started = start_worker_found_down(state, wait, stop, starts_before_look))
            return std::move(*started);
    }
}

void reap_worker(WorkerState& state)
{
    std::optional<WorkerProcessHandle> handle;
    {
        auto locked = state.worker_process().lock();
        if (!locked)
            return;
        handle = std::exchange(**locked, std::nullopt);
    }
    if (handle && handle->pid > 0)
        kill_and_reap(handle->pid);
}

fs::path worker_log_path(fs::path const& folder)
{
    fs::path const logs = folder / "logs";
    (void)make_directories(logs);
    return logs / "worker.log";
}

std::string worker_log_line(std::int64_t unix_seconds, std::string_view message)
{
    return fmt::format("[{}] [zolta] {}\n", std::max<std::int64_t>(unix_seconds, 0), message);
}

void log_worker_event(WorkerState& state, std::string_view message)
{
    std::string const line = worker_log_line(now_millis() / 1000, message);
    fs::path const path = worker_log_path(state.app_data_dir());
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (file.get() < 0)
        return;
    // One write: appends of a line this short are never split or interleaved with the worker's output.
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t const written = ::write(file.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

SupervisorOutcome supervise_worker_once(WorkerState& state, WorkerStartWait const& wait)
{
    EitherStop either(wait.stop, worker_calls_stop());
    std::stop_token const stop = either.token();
    for (;;) {
        std::uint64_t const starts_before_look = g_worker_starts_ended.load();
        switch (look_at_worker(state, wait, stop)) {
        case WorkerLook::Answers:
            return SupervisorOutcome::WorkerHealthy;
        case WorkerLook::Stopped:
            return SupervisorOutcome::Stopped;
        case WorkerLook::Replace:
            break;
        }
        auto started = start_worker_found_down(state, wait, stop, starts_before_look);
        if (!started)
            continue;
        if (!*started) {
            print_to_stderr(fmt::format("worker supervisor: respawn failed: {}\n", started->error()));
            return SupervisorOutcome::RespawnFailed;
        }
        print_to_stderr("worker supervisor: worker was down, respawned\n");
        return SupervisorOutcome::Respawned;
    }
}

void supervise_worker(std::shared_ptr<WorkerState> state, std::stop_token stop)
{
    WorkerStartWait wait;
    wait.stop = stop;
    while (sleep_for(WORKER_SUPERVISOR_INTERVAL, stop)) {
        // A background loop never ends the application; a pass that fails is reported and tried again.
        try {
            supervise_worker_once(*state, wait);
        } catch (std::exception const& error) {
            print_to_stderr(fmt::format("worker supervisor: {}\n", error.what()));
        }
    }
}

void log_worker_exit(WorkerState& state, std::string_view message)
{
    std::lock_guard start(state.worker_start_mutex());
    log_worker_event(state, message);
}

void terminate_worker_on_exit(WorkerState& state)
{
    log_worker_exit(state);
    reap_worker(state);
}

}
