/*
 * Keeps the state that request threads share and lets them wait on one another. begin_run hands
 * out a RunControl, through which signal_run and shut_down reach the run; a stop is only a flag,
 * so the run has to notice it and its status changes only through finish_run, which wakes
 * wait_for_run_end. Runs and the agent's last call are guarded by m_mutex, the status mode by
 * m_status_mutex, and each RunControl by a mutex of its own. begin_run takes a control's mutex
 * while holding m_mutex, so code holding a control's mutex must not call back into the state.
 */
#include "standin_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "flow_documents.h"

namespace standin {

namespace {

// Finished runs are kept for the run list and for waiters; the oldest go once there are more than this.
constexpr std::size_t MAX_KEPT_RUNS = 500;

}

// The flag is set under the mutex so that a waiter between its check and its sleep cannot miss it.
// Nothing clears it again: each later wait on this control ends at once with Stopped.
void RunControl::request_stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
}

bool RunControl::stop_requested() const
{
    std::lock_guard lock(m_mutex);
    return m_stop;
}

void RunControl::deliver_signal(std::string signal)
{
    {
        std::lock_guard lock(m_mutex);
        m_signals.push_back(std::move(signal));
    }
    m_changed.notify_all();
}

// The predicate runs before the first sleep, so a signal delivered before the wait began still
// counts. A stop wins over a waiting signal, which then stays queued. With "pause", "answer:1" and
// "answer:2" queued, a wait for the prefix "answer:" takes "answer:1" and leaves the other two in
// order for later waits. `taken` is written only when the result is Signalled.
template<typename Matches>
RunControl::WaitResult RunControl::wait_for(std::chrono::milliseconds duration, Matches matches, std::string* taken)
{
    std::unique_lock lock(m_mutex);
    auto take_matching = [&] {
        auto found = std::ranges::find_if(m_signals, matches);
        if (found == m_signals.end())
            return false;
        if (taken)
            *taken = std::move(*found);
        m_signals.erase(found);
        return true;
    };
    WaitResult result = WaitResult::Elapsed;
    m_changed.wait_for(lock, duration, [&] {
        if (m_stop) {
            result = WaitResult::Stopped;
            return true;
        }
        if (take_matching()) {
            result = WaitResult::Signalled;
            return true;
        }
        return false;
    });
    return result;
}

// Without the check for an empty name, a plain delay would end early on a delivered empty signal
// and consume it.
RunControl::WaitResult RunControl::wait(std::chrono::milliseconds duration, std::string_view awaited_signal)
{
    return wait_for(
        duration, [&](std::string const& signal) { return !awaited_signal.empty() && signal == awaited_signal; }, nullptr);
}

RunControl::WaitResult RunControl::wait_for_prefix(std::chrono::milliseconds duration, std::string_view prefix, std::string& taken)
{
    return wait_for(duration, [&](std::string const& signal) { return signal.starts_with(prefix); }, &taken);
}

char const* run_status_name(RunStatus status)
{
    switch (status) {
    case RunStatus::Running:
        return "running";
    case RunStatus::Done:
        return "done";
    case RunStatus::Error:
        return "error";
    case RunStatus::Stopped:
        return "stopped";
    }
    return "error";
}

// The history reads the folder from m_config, as `config` has been moved from by then; this relies
// on m_config being declared before m_history.
StandinState::StandinState(StandinConfig config)
    : m_config(std::move(config))
    , m_history(m_config.flows_dir, bundled_flows_dir())
{
}

// An id whose run has ended may be used again: the new entry replaces the old one and moves to the
// end of the order. A run that begins after shutdown has started gets a control that is already
// stopped.
std::shared_ptr<RunControl> StandinState::begin_run(std::string const& run_id, std::string flow_id, std::string source,
    RunListing listing)
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_runs.find(run_id); found != m_runs.end() && found->second.summary.status == RunStatus::Running)
        return nullptr;
    auto control = std::make_shared<RunControl>();
    if (m_shutdown_control.stop_requested())
        control->request_stop();
    m_runs[run_id] = RunEntry {
        .summary = RunSummary { .run_id = run_id, .flow_id = std::move(flow_id), .source = std::move(source), .status = RunStatus::Running },
        .control = control,
        .order = ++m_run_order,
        .listing = listing,
    };

    // One finished run goes per call, the one with the lowest order. Running entries, the new one
    // among them, are passed over, so with 501 runs all still running nothing is removed and the
    // map grows past the limit.
    if (m_runs.size() > MAX_KEPT_RUNS) {
        auto oldest_finished = m_runs.end();
        for (auto entry = m_runs.begin(); entry != m_runs.end(); ++entry) {
            if (entry->second.summary.status == RunStatus::Running)
                continue;
            if (oldest_finished == m_runs.end() || entry->second.order < oldest_finished->second.order)
                oldest_finished = entry;
        }
        if (oldest_finished != m_runs.end())
            m_runs.erase(oldest_finished);
    }
    return control;
}

void StandinState::finish_run(std::string const& run_id, RunStatus status)
{
    {
        std::lock_guard lock(m_mutex);
        auto found = m_runs.find(run_id);
        if (found == m_runs.end())
            return;
        found->second.summary.status = status;
    }
    m_run_ended.notify_all();
}

// A run that has ended still answers true, though nothing is delivered. The shared pointer keeps
// the control alive once m_mutex is released, even if the entry is replaced meanwhile.
bool StandinState::signal_run(std::string const& run_id, std::string const& signal)
{
    std::shared_ptr<RunControl> control;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_runs.find(run_id);
        if (found == m_runs.end())
            return false;
        if (found->second.summary.status != RunStatus::Running)
            return true;
        control = found->second.control;
    }
    if (signal == "stop" || signal == "close")
        control->request_stop();
    else
        control->deliver_signal(signal);
    return true;
}

// An unknown id is waited for as well, since its run may begin and end within the timeout. The
// summary is copied under the lock, so removing the entry later does not affect it.
std::optional<RunSummary> StandinState::wait_for_run_end(std::string const& run_id, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    std::optional<RunSummary> ended;
    m_run_ended.wait_for(lock, timeout, [&] {
        auto found = m_runs.find(run_id);
        if (found != m_runs.end() && found->second.summary.status != RunStatus::Running)
            ended = found->second.summary;
        return ended.has_value();
    });
    return ended;
}

std::vector<RunSummary> StandinState::list_runs() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<std::uint64_t, RunSummary>> ordered;
    for (auto const& [run_id, entry] : m_runs) {
        if (entry.listing == RunListing::Listed)
            ordered.emplace_back(entry.order, entry.summary);
    }
    // The map is sorted by id, where "run_10" comes before "run_9"; the order numbers restore the
    // sequence in which the runs began.
    std::ranges::sort(ordered, {}, &std::pair<std::uint64_t, RunSummary>::first);
    std::vector<RunSummary> runs;
    for (auto& [order, summary] : ordered)
        runs.push_back(std::move(summary));
    return runs;
}

bool StandinState::knows_run(std::string const& run_id) const
{
    std::lock_guard lock(m_mutex);
    return m_runs.contains(run_id);
}

// All prefixes share one counter, so "task_1" may be followed by "run_2".
std::string StandinState::next_id(std::string_view prefix)
{
    return fmt::format("{}_{}", prefix, m_next_id.fetch_add(1));
}

void StandinState::note_agent_call(std::string path)
{
    double const now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard lock(m_mutex);
    m_agent = AgentSighting { .at_seconds = now, .path = std::move(path) };
}

std::optional<AgentSighting> StandinState::last_agent_call() const
{
    std::lock_guard lock(m_mutex);
    return m_agent;
}

void StandinState::note_status_probe(bool carried_token)
{
    std::lock_guard lock(m_mutex);
    m_status_probe_carried_token = carried_token;
}

std::optional<bool> StandinState::last_status_probe_carried_token() const
{
    std::lock_guard lock(m_mutex);
    return m_status_probe_carried_token;
}

// The caller holds m_status_mutex. A switch whose time is up stays stored but no longer counts,
// and the mode from the launch applies again.
StatusMode StandinState::status_mode_locked(std::chrono::steady_clock::time_point now) const
{
    if (m_switched_status && (!m_switched_status->until || now < *m_switched_status->until))
        return m_switched_status->mode;
    return m_config.status_mode;
}

StatusMode StandinState::status_mode() const
{
    std::lock_guard lock(m_status_mutex);
    return status_mode_locked(std::chrono::steady_clock::now());
}

// A period of zero has run out at once, which ends an earlier switch and brings back the launch's
// mode.
void StandinState::switch_status_mode(StatusMode mode, std::optional<std::chrono::milliseconds> period)
{
    {
        std::lock_guard lock(m_status_mutex);
        m_switched_status = SwitchedStatus { .mode = mode, .until = std::nullopt };
        if (period)
            m_switched_status->until = std::chrono::steady_clock::now() + *period;
    }
    m_status_changed.notify_all();
}

StatusMode StandinState::wait_while_status_hangs(std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_status_mutex);
    for (;;) {
        auto const now = std::chrono::steady_clock::now();
        auto const mode = status_mode_locked(now);
        if (mode != StatusMode::Hang || m_shutting_down || now >= deadline)
            return mode;
        // A switched mode's time runs out with no one to tell: the wait wakes for it.
        auto wake = deadline;
        // Only an end still ahead may shorten the wait. If the launch's mode is Hang too, a switch
        // that has run out stays stored, and waking for its past time would make this loop spin.
        if (m_switched_status && m_switched_status->until && *m_switched_status->until > now)
            wake = std::min(wake, *m_switched_status->until);
        m_status_changed.wait_until(lock, wake);
    }
}

// The shutdown control is stopped before the runs are collected, so a run beginning meanwhile
// either sees that stop in begin_run or is already in the map and gets its own below.
void StandinState::shut_down()
{
    {
        std::lock_guard lock(m_status_mutex);
        m_shutting_down = true;
    }
    m_status_changed.notify_all();
    m_shutdown_control.request_stop();
    m_history.close_all();
    std::vector<std::shared_ptr<RunControl>> controls;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& [run_id, entry] : m_runs)
            controls.push_back(entry.control);
    }
    for (auto const& control : controls)
        control->request_stop();
}

}
