#include "queue/queue_executor.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/either_stop.h"
#include "json/strict_json.h"
#include "net/http_client.h"
#include "net/url_text.h"
#include "queue/queue_operations.h"
#include "queue/queue_publisher.h"
#include "queue/queue_scheduler.h"
#include "queue/queue_task_building.h"
#include "state/worker_state.h"
#include "worker/active_runs.h"
#include "worker/run_resolution.h"
#include "worker/worker_calls_stop.h"
#include "worker/worker_lines.h"

namespace zolta {

namespace {

// Sleeps for `duration` unless the application stops first. A pause of nothing returns at once: even an
// empty timed wait can give the thread up to a busy machine for milliseconds.
void pause_unless_stopped(std::chrono::milliseconds duration, std::stop_token const& stop)
{
    if (duration <= std::chrono::milliseconds::zero())
        return;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
}

// Cuts the HTTP transfer when the run's owner asks it to stop (flag set, then the notifier fired) or the
// application exits. A notifier firing without the flag does not stop the run.
class QueueRunStopWatcher {
public:
    QueueRunStopWatcher(ActiveWorkflowRun const& run, std::stop_token app_stop)
        : m_app_stop(std::move(app_stop))
        , m_app_callback(m_app_stop, [this] { m_transfer.request_stop(); })
        , m_thread([run, this](std::stop_token done) {
            while (run.stop_notify->wait(done)) {
                if (run.stop_requested()) {
                    m_transfer.request_stop();
                    return;
                }
            }
        })
    {
    }

    std::stop_token transfer_token() const { return m_transfer.get_token(); }

private:
    std::stop_source m_transfer;
    std::stop_token m_app_stop;
    std::stop_callback<std::function<void()>> m_app_callback;
    // Declared last so that it is stopped and joined before the members it uses go away.
    std::jthread m_thread;
};

// How one run on the worker ended.
struct QueueRunOutcome {
    std::optional<std::string> failure;
    std::optional<nlohmann::json> output;
    // The application is exiting: nothing is recorded on the task.
    bool interrupted { false };

    static QueueRunOutcome failed(std::string message)
    {
        QueueRunOutcome outcome;
        outcome.failure = std::move(message);
        return outcome;
    }
    static QueueRunOutcome succeeded(std::optional<nlohmann::json> output)
    {
        QueueRunOutcome outcome;
        outcome.output = std::move(output);
        return outcome;
    }
    static QueueRunOutcome cut_off()
    {
        QueueRunOutcome outcome;
        outcome.interrupted = true;
        return outcome;
    }
};

// Reads the worker's events into the run's outcome; the last output and the last failure win. A line past the
// room of the worker's JSON ends the reading: the run has failed, whatever later lines would say.
class QueueRunEvents {
public:
    ReadControl take(std::string_view line)
    {
        auto parsed = parse_worker_json(line);
        if (!parsed && is_past_worker_room(parsed.error())) {
            unreadable(parsed.error());
            return ReadControl::Done;
        }
        if (!parsed || !parsed->is_object())
            return ReadControl::Continue;
        auto& event = *parsed;
        auto const found_type = event.find("type");
        if (found_type == event.end() || !found_type->is_string())
            return ReadControl::Continue;
        auto const& type = found_type->get_ref<std::string const&>();
        if (type == "flow_output") {
            auto found = event.find("output");
            m_output = found != event.end() ? std::optional<nlohmann::json>(std::move(*found)) : std::nullopt;
        } else if (type == "flow_done") {
            auto success = event.find("success");
            if (success != event.end() && success->is_boolean() && !success->get<bool>())
                m_failure = failure_text(event);
        } else if (type == "error") {
            m_failure = failure_text(event);
        }
        return ReadControl::Continue;
    }

    void unreadable(std::string_view reason) { m_unreadable = unreadable_run_output(reason); }

    QueueRunOutcome outcome() const
    {
        if (m_unreadable)
            return QueueRunOutcome::failed(*m_unreadable);
        if (m_failure)
            return QueueRunOutcome::failed(*m_failure);
        // NOTE: The task keeps its output in the settings file, which is read with room for what a request may
        // carry and no more; a deeper output would leave the file unreadable at the next start.
        if (m_output && json::nesting_depth(*m_output) > json::MAX_NESTING_DEPTH)
            return QueueRunOutcome::failed(unreadable_run_output(json::NESTED_TOO_DEEP));
        return QueueRunOutcome::succeeded(m_output);
    }

private:
    // A failure event without a text still fails the run: it keeps a text seen earlier, else a fixed one, so
    // that a run the worker reports as failed is never recorded as a success.
    std::string failure_text(nlohmann::json const& event) const
    {
        auto error = event.find("error");
        if (error != event.end() && error->is_string())
            return error->get<std::string>();
        return m_failure.value_or("Workflow failed without an error message.");
    }

    std::optional<std::string> m_failure;
    std::optional<std::string> m_unreadable;
    std::optional<nlohmann::json> m_output;
};

nlohmann::json run_request_body(std::string const& task_id, V2QueueRunParams const& params,
    std::optional<ProfileForWorkflow> const& profile)
{
    nlohmann::json body = nlohmann::json::object();
    if (profile) {
        body["browser_type"] = profile->browser_type;
        body["headless"] = profile->headless;
        body["profile_dir"] = profile->profile_dir;
        if (profile->locale)
            body["locale"] = *profile->locale;
        if (profile->remote_api_url)
            body["remote_api_url"] = *profile->remote_api_url;
        if (profile->remote_profile_id)
            body["remote_profile_id"] = *profile->remote_profile_id;
    }
    if (params.profile_id)
        body["profile_id"] = *params.profile_id;
    body["run_id"] = "queue_" + task_id;
    body["source"] = "rest";
    body["vars"] = params.vars;
    return body;
}

QueueRunOutcome stream_queue_run(WorkerState& state, ActiveWorkflowRun const& registered, std::string const& flow_id,
    nlohmann::json const& body, std::stop_token const& app_stop)
{
    auto const stopped = [] { return QueueRunOutcome::failed(std::string(QUEUE_RUN_STOPPED_MESSAGE)); };
    if (registered.stop_requested())
        return stopped();

    // Quitting stops every wait on the worker before it stops the scheduler; a run cut off by either is the
    // application exiting, not a failure of the task.
    EitherStop exiting(app_stop, worker_calls_stop());
    QueueRunStopWatcher watcher(registered, exiting.token());
    // NOTE: The flow id is encoded as one path segment, so that no id can reach another route of the worker.
    HttpRequest request = state.worker_client().request(HttpMethod::Post, "/runner/run-flow/" + encode_path_segment(flow_id));
    request.set_header("Content-Type", "application/json");
    request.body = json::dump_json(body);
    request.stop = watcher.transfer_token();

    QueueRunEvents events;
    bool stopped_while_reading = false;
    auto reply = WorkerClient::send_lines(request, [&](std::string_view line) {
        if (registered.stop_requested()) {
            stopped_while_reading = true;
            return ReadControl::Stop;
        }
        return events.take(line);
    });

    if (registered.stop_requested() && (stopped_while_reading || !reply || reply->stopped_by_reader))
        return stopped();
    if (exiting.token().stop_requested() && (!reply || reply->stopped_by_reader))
        return QueueRunOutcome::cut_off();
    if (!reply) {
        auto const& error = reply.error();
        if (!error.has_answer())
            return QueueRunOutcome::failed(fmt::format("Failed to call runner: {}", error.message));
        if (*error.status >= 200 && *error.status <= 299)
            return QueueRunOutcome::failed(fmt::format("Stream error: {}", error.message));
        return QueueRunOutcome::failed(std::string("Runner error: "));
    }
    if (reply->is_refusal())
        return QueueRunOutcome::failed(fmt::format("Runner error: {}", *reply->refusal_text));
    if (auto refused = refused_worker_line_reason(reply->refused_line))
        events.unreadable(*refused);
    return events.outcome();
}

// Where one cycle of the executor records its changes: the central state, in memory, and the publisher that
// saves them and tells the interface. Every change is followed at once by a save, which sends the queue's
// snapshot once it has written, and then by the events that announce the change.
struct QueueCycle {
    WorkerState& state;
    QueuePublisher& publisher;

    // Saves a change of `task` and announces it: the queue, the task's detail, and a notification about it.
    void save_and_announce(QueueTaskRecord task, std::string title, std::string body) const
    {
        publisher.post_save(QueuePublisher::Announce::Snapshot);
        auto id = task.id;
        auto status = task.status;
        publisher.post_task_detail(std::move(task));
        publisher.post_notification(std::move(id), std::move(status), std::move(title), std::move(body));
    }
};

// Records a failure on the task and tells the interface; nothing is told when the task cannot be changed.
void announce_queue_failure(QueueCycle const& cycle, std::string const& task_id, std::string const& message)
{
    auto failed = fail_queue_task_in_memory(cycle.state, task_id, message);
    if (!failed)
        return;
    bool const stopped = failed->status == QUEUE_STATUS_STOPPED;
    auto body = failed->error.value_or(message);
    cycle.save_and_announce(std::move(*failed), stopped ? "Queue task stopped" : "Queue task failed", std::move(body));
}

void announce_queue_success(QueueCycle const& cycle, std::string const& task_id, std::optional<nlohmann::json> output)
{
    auto completed = complete_queue_task_in_memory(cycle.state, task_id, std::move(output));
    if (!completed)
        return;
    auto body = fmt::format("{} completed successfully on {}.", completed->workflow_name,
        queue_task_profile_summary(*completed));
    cycle.save_and_announce(std::move(*completed), "Queue task finished", std::move(body));
}

enum class AfterRun {
    // A run reached the worker and ended.
    Ran,
    // The start was refused because a profile was busy.
    ProfileBusy,
    NextAtOnce,
    Exit,
};

AfterRun run_started_task(QueueCycle const& cycle, QueueTaskRecord const& task, QueueRunGate const& before_run,
    std::stop_token const& stop)
{
    WorkerState& state = cycle.state;
    cycle.save_and_announce(task, "Queue started running",
        fmt::format("{} is now running on {}.", task.workflow_name, queue_task_profile_summary(task)));
    if (before_run)
        before_run(task);

    auto params = build_v2_run_params_from_queue_task(state, task);
    if (!params) {
        announce_queue_failure(cycle, task.id, params.error());
        return AfterRun::NextAtOnce;
    }

    std::optional<ProfileForWorkflow> profile;
    if (params->profile_id) {
        // A profile that cannot be resolved only leaves its browser settings out of the request.
        if (auto resolved = resolve_workflow_profile(state, params->profile_id))
            profile = std::move(*resolved);
    }

    auto registered = begin_active_workflow_run(state, params->profile_ids, ActiveWorkflowOwner::queue_task(task.id));
    if (!registered) {
        if (!is_profile_busy_runtime_error(registered.error())) {
            announce_queue_failure(cycle, task.id, registered.error());
            return AfterRun::NextAtOnce;
        }
        auto reason = fmt::format("Waiting because profile is busy: {}.", queue_task_profile_summary(task));
        auto waiting = mark_queue_task_waiting_in_memory(state, task.id, reason);
        if (waiting && *waiting) {
            auto body = (*waiting)->detail.value_or("Queue task returned to waiting state.");
            cycle.save_and_announce(std::move(**waiting), "Queue task delayed", std::move(body));
        }
        return AfterRun::ProfileBusy;
    }

    // A stop that came between the pick and the registration found no run to signal and already ended the
    // task; running it anyway would overwrite that outcome with a run the user cancelled.
    auto current = get_queue_task(state, task.id);
    bool const gone = !current && current.error() == fmt::format("Queue task not found: {}", task.id);
    if (gone || (current && current->status != QUEUE_STATUS_RUNNING && current->status != QUEUE_STATUS_STOPPING)) {
        (void)finish_active_workflow_run(state, registered->run_id);
        return AfterRun::NextAtOnce;
    }

    auto outcome = stream_queue_run(state, *registered, params->flow_id, run_request_body(task.id, *params, profile),
        stop);
    // A failed release is dropped: the outcome still has to reach the task.
    (void)finish_active_workflow_run(state, registered->run_id);
    if (outcome.interrupted)
        return AfterRun::Exit;

    if (outcome.failure)
        announce_queue_failure(cycle, task.id, *outcome.failure);
    else
        announce_queue_success(cycle, task.id, std::move(outcome.output));
    return AfterRun::Ran;
}

// Waits while the worker is being started (the application's first start, or a restart under way), as a task
// sent meanwhile would fail for a worker that is about to answer. A worker that is down with no start under way
// is not waited for: its task fails as any run that cannot reach the worker does. Answers false once the
// application is quitting.
bool wait_for_worker_starts(WorkerState& state, std::stop_token const& stop)
{
    EitherStop exiting(stop, worker_calls_stop());
    return state.worker_starts().wait_until_settled(exiting.token());
}

}

void run_app_task_queue(QueueEventTarget const& target, std::stop_token stop, QueueExecutorTimings timings,
    QueueRunGate before_run, QueueSave save)
{
    // Declared first so that, however the loop ends, its jobs (the saves above all) have run and its thread has
    // ended before this returns. Draining waits only on local file writes and on sends to the interface.
    QueuePublisher publisher(target, std::move(save));
    QueueCycle const cycle { .state = target.state, .publisher = publisher };
    while (!stop.stop_requested()) {
        if (!wait_for_worker_starts(target.state, stop))
            return;
        auto picked = start_next_queue_task_in_memory(target.state);
        if (!picked) {
            publisher.post_notification(std::nullopt, "error", "Queue scheduler error", picked.error());
            pause_unless_stopped(timings.after_pick_failure, stop);
            continue;
        }
        if (!*picked) {
            // Every failure on the way to a waiting reason is dropped, as the reason is only shown.
            auto waiting = mark_blocked_queue_task_waiting_in_memory(target.state);
            if (waiting && *waiting)
                publisher.post_save(QueuePublisher::Announce::Snapshot);
            // NOTE: The signal keeps a wake-up fired while nobody waited, so a change saved between the pick
            // and this wait is not missed.
            target.state.queue_notify()->wait(stop);
            continue;
        }
        switch (run_started_task(cycle, **picked, before_run, stop)) {
        case AfterRun::Ran:
            pause_unless_stopped(timings.after_run, stop);
            break;
        case AfterRun::ProfileBusy:
            pause_unless_stopped(timings.after_busy_profile, stop);
            break;
        case AfterRun::NextAtOnce:
            break;
        case AfterRun::Exit:
            return;
        }
    }
}

}
