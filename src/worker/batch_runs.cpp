#include "worker/batch_runs.h"

#include <atomic>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "flows/step_resolution.h"
#include "json/record_codec.h"
#include "net/http_status.h"
#include "state/media_library.h"
#include "state/path_traversal.h"
#include "state/worker_state.h"
#include "worker/active_runs.h"
#include "worker/batch_events.h"
#include "worker/batch_progress_event.h"
#include "worker/image_runs.h"
#include "worker/run_resolution.h"
#include "worker/worker_lines.h"
#include "worker/worker_process.h"
#include "worker/worker_protocol.h"

namespace zolta {

namespace {

constexpr std::string_view EMPTY_PROMPTS_MESSAGE = "Prompts cannot be empty";
constexpr std::string_view EMPTY_PROFILE_IDS_MESSAGE = "profile_ids cannot be empty";

// A worker request whose body is written from a record, so that its keys keep their declared order.
template<typename Payload>
HttpRequest worker_post(WorkerClient const& client, std::string_view path, Payload const& payload)
{
    HttpRequest post = client.request(HttpMethod::Post, path);
    post.body = json::to_json_text(payload);
    post.set_header("Content-Type", "application/json");
    return post;
}

// The parts of a batch payload that the one-profile and the multi-profile runs resolve alike, in the order
// they resolve them.
struct SharedBatchParts {
    std::vector<std::string> prompts;
    std::optional<std::string> style_hint;
    std::string engine;
    std::uint64_t manual_login_timeout_sec = 0;
};

template<typename Request>
Result<SharedBatchParts> resolve_shared_parts(WorkflowDefinition const& workflow, Request const& request)
{
    SharedBatchParts parts;
    parts.prompts.reserve(request.prompts.size());
    // Unlike a single run, a batch sends whatever the prompt rule leaves, even an empty prompt.
    for (auto const& prompt : request.prompts)
        parts.prompts.push_back(prepare_workflow_prompt(workflow, prompt));
    parts.style_hint = helpers::resolve_style_hint_from_steps(workflow, request.style_hint);
    parts.engine = TRY(helpers::resolve_engine_from_steps(workflow));
    parts.manual_login_timeout_sec = TRY(helpers::resolve_timeout_from_steps(workflow, request.manual_login_timeout_sec));
    return parts;
}

// The browser settings of one profile for a multi-profile batch, as resolve_workflow_profile makes them for a
// given id. The caller holds the profiles lock; the proxies and then the headless setting are locked inside
// it, one at a time.
Result<ProfileForWorkflow> multi_profile_settings(WorkerState& state, ProfileEntry const& profile)
{
    ProfileForWorkflow settings;
    settings.proxy = TRY(state.proxies().with([&](auto& proxies) { return resolve_effective_proxy(profile, proxies); }));
    settings.profile_dir = profile.profile_dir;
    settings.headless = profile.headless_override ? *profile.headless_override : TRY(state.get_global_headless());
    settings.browser_type = profile.browser_type;
    settings.remote_api_url = profile.remote_api_url;
    settings.remote_profile_id = profile.remote_profile_id;
    if (profile.fingerprint)
        settings.locale = profile.fingerprint->locale;
    return settings;
}

Result<std::vector<ProfileForWorkflow>> resolve_multi_profiles(WorkerState& state,
    std::vector<std::string> const& profile_ids)
{
    // The whole list is resolved under one hold of the profiles lock, so every entry sees the same profiles.
    auto profiles = TRY(state.profiles().lock());
    std::vector<ProfileForWorkflow> resolved;
    resolved.reserve(profile_ids.size());
    for (auto const& id : profile_ids) {
        ProfileEntry const* found = nullptr;
        for (auto const& candidate : *profiles) {
            if (candidate.id == id) {
                found = &candidate;
                break;
            }
        }
        if (!found)
            return fail("Profile not found: {}", id);
        resolved.push_back(TRY(multi_profile_settings(state, *found)));
    }
    return resolved;
}

// Turns the run's stop notifier into a stop request for the HTTP transfer. The transfer is dropped only when
// the stop flag is set: nothing in the application wakes the notifier without setting it first. The request's
// own stop (the application's) ends the transfer as well.
class StopWatcher {
public:
    StopWatcher(ActiveWorkflowRun const& run, std::stop_token request_stop)
        : m_request_stop(std::move(request_stop), Forward { &m_transfer })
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
    struct Forward {
        std::stop_source* transfer;
        void operator()() const { transfer->request_stop(); }
    };
    std::stop_source m_transfer;
    std::stop_callback<Forward> m_request_stop;
    // Declared last so that it is stopped and joined before the stop source goes away.
    std::jthread m_thread;
};

// One streamed run from its registration to its release.
class StreamedBatchRun {
public:
    StreamedBatchRun(WorkerState& state, std::optional<BatchRunHandle> const& handle, ActiveWorkflowOwner owner,
        std::string workflow_id, StreamedBatchTexts const& texts)
        : m_state(state)
        , m_handle(handle)
        , m_owner(std::move(owner))
        , m_workflow_id(std::move(workflow_id))
        , m_texts(texts)
    {
    }

    // A worker that does not know the streamed route is asked this instead (the live batch's fallback).
    void on_missing_route(std::function<Result<WhiskBatchRunResponse>()> fallback) { m_fallback = std::move(fallback); }

    // Registers, streams and releases. The registration is released exactly once on every path after it
    // succeeded, and a failed release replaces the run's own outcome.
    Result<WhiskBatchRunResponse> run(ActiveRunCalls const& calls, std::vector<std::string> const& profile_ids,
        HttpRequest request)
    {
        auto registered = TRY(calls.begin(m_state, profile_ids, m_owner));
        auto outcome = stream(registered, std::move(request));
        TRY(calls.finish(m_state, registered.run_id));
        return outcome;
    }

private:
    Result<WhiskBatchRunResponse> stopped() const { return fail(std::string(WORKFLOW_STOPPED_MESSAGE)); }

    Result<WhiskBatchRunResponse> stream(ActiveWorkflowRun const& registered, HttpRequest request)
    {
        if (registered.stop_requested())
            return stopped();

        StopWatcher watcher(registered, request.stop);
        request.stop = watcher.transfer_token();
        auto reply = WorkerClient::send_lines(request, [&](std::string_view line) { return handle_line(line); });

        // An outcome decided by a line (an error event, a bad line, a failed emit) ended the reading.
        if (m_decided)
            return std::move(*m_decided);
        if (auto refused = reply ? refused_worker_line_reason(reply->refused_line) : std::nullopt)
            return fail(unreadable_run_output(*refused));

        if (!reply) {
            auto const& error = reply.error();
            if (error.kind == HttpErrorKind::Cancelled && registered.stop_requested())
                return stopped();
            if (!error.has_answer())
                return fail(fmt::runtime(m_texts.call_failed), error.message);
            if (is_success_status(*error.status))
                return fail(fmt::runtime(m_texts.read_failed), error.message);
            if (*error.status == 404 && m_fallback)
                return m_fallback();
            return fail(fmt::runtime(m_texts.worker_refused), UNKNOWN_WORKER_ERROR);
        }
        if (reply->is_refusal()) {
            if (reply->status == 404 && m_fallback)
                return m_fallback();
            return fail(fmt::runtime(m_texts.worker_refused), *reply->refusal_text);
        }
        // The body has ended: a completion seen on the way is the result, even if the last line was cut off.
        if (m_completion)
            return std::move(*m_completion);
        return fail(std::string(m_texts.ended_without_completion));
    }

    ReadControl handle_line(std::string_view line)
    {
        auto event = read_worker_batch_stream_event(line);
        if (!event && is_past_worker_room(event.error()))
            return decide(fail(unreadable_run_output(event.error())));
        if (!event)
            return decide(fail(fmt::runtime(m_texts.invalid_event), event.error()));

        auto report = describe_batch_stream_event(std::move(*event), m_workflow_id, m_texts);
        if (m_handle) {
            // The queue's log gets the line before the web UI does.
            if (m_handle->queue_log)
                m_handle->queue_log(m_state, m_owner, std::move(report.log));
            if (m_handle->emit) {
                auto emitted = m_handle->emit(std::string(IMAGE_BATCH_PROGRESS_EVENT), json::to_json_value(report.payload));
                if (!emitted)
                    return decide(fail(fmt::runtime(report.emit_failure), emitted.error()));
            }
        }
        if (report.run_error)
            return decide(fail(std::move(*report.run_error)));
        // A later completion replaces an earlier one; the run returns only when the body ends.
        if (report.completion)
            m_completion = std::move(report.completion);
        return ReadControl::Continue;
    }

    ReadControl decide(Result<WhiskBatchRunResponse> outcome)
    {
        m_decided = std::move(outcome);
        return ReadControl::Stop;
    }

    WorkerState& m_state;
    std::optional<BatchRunHandle> const& m_handle;
    ActiveWorkflowOwner const m_owner;
    std::string const m_workflow_id;
    StreamedBatchTexts const& m_texts;
    std::function<Result<WhiskBatchRunResponse>()> m_fallback;
    std::optional<WhiskBatchRunResponse> m_completion;
    std::optional<Result<WhiskBatchRunResponse>> m_decided;
};

}

ActiveRunCalls ActiveRunCalls::registry()
{
    return { begin_active_workflow_run, finish_active_workflow_run };
}

Result<PreparedBatch> build_batch_payload_internal(WorkerState& state, WhiskBatchRunRequest const& request)
{
    if (request.prompts.empty())
        return fail(std::string(EMPTY_PROMPTS_MESSAGE));
    TRY(helpers::check_request_paths(request));
    auto profile = TRY(resolve_workflow_profile(state, request.profile_id));
    auto workflow = TRY(resolve_selected_workflow(state, request.workflow_id));
    auto parts = TRY(resolve_shared_parts(workflow, request));
    auto save_dir = path_text(TRY(resolve_requested_save_dir(state, request.save_dir)));

    PreparedBatch prepared;
    prepared.payload = {
        .workflow_id = std::move(parts.engine),
        .prompts = std::move(parts.prompts),
        .style_hint = std::move(parts.style_hint),
        .reference_image_path = request.reference_image_path,
        .reference_title_image_path = request.reference_title_image_path,
        .reference_scene_image_path = request.reference_scene_image_path,
        .reference_style_image_path = request.reference_style_image_path,
        .manual_login_timeout_sec = parts.manual_login_timeout_sec,
        .workflow_steps = workflow.steps,
        .save_dir = std::move(save_dir),
        .profile_dir = std::move(profile.profile_dir),
        .proxy = std::move(profile.proxy),
        .headless = profile.headless,
        .browser_type = std::move(profile.browser_type),
        .remote_api_url = std::move(profile.remote_api_url),
        .remote_profile_id = std::move(profile.remote_profile_id),
    };
    prepared.workflow_id = std::move(workflow.id);
    return prepared;
}

Result<WhiskBatchRunResponse> request_standard_batch(WorkerState& state, std::string const& workflow_id,
    ExecuteWorkflowBatchPayload const& payload)
{
    auto reply = WorkerClient::send(worker_post(state.worker_client(), WORKER_EXECUTE_WORKFLOW_BATCH_PATH, payload));
    if (!reply) {
        if (!reply.error().has_answer())
            return fail("Failed to call worker batch: {}", reply.error().message);
        // The head arrived but the body could not be read.
        if (!is_success_status(*reply.error().status))
            return fail("Worker batch error: {}", UNKNOWN_WORKER_ERROR);
        return fail("Failed to parse worker batch response: {}", reply.error().message);
    }
    if (!reply->is_success())
        return fail("Worker batch error: {}", lossy_utf8(reply->body));
    auto parsed = json::parse_record<WorkerWhiskBatchRunResponse>(reply->body);
    if (!parsed)
        return fail("Failed to parse worker batch response: {}", parsed.error());
    return make_whisk_batch_run_response(std::move(*parsed), workflow_id);
}

Result<WhiskBatchRunResponse> run_workflow_batch_internal(WorkerState& state, WhiskBatchRunRequest const& request)
{
    TRY(ensure_worker_running(state));
    auto prepared = TRY(build_batch_payload_internal(state, request));
    return request_standard_batch(state, prepared.workflow_id, prepared.payload);
}

Result<WhiskBatchRunResponse> run_whisk_workflow_batch(WorkerState& state, WhiskBatchRunRequest const& request)
{
    return run_workflow_batch_internal(state, request);
}

Result<WhiskBatchRunResponse> run_workflow_batch_live_internal(std::optional<BatchRunHandle> const& handle,
    WorkerState& state, WhiskBatchRunRequest const& request, ActiveWorkflowOwner const& owner,
    ActiveRunCalls const& calls)
{
    TRY(ensure_worker_running(state));
    auto prepared = TRY(build_batch_payload_internal(state, request));
    auto request_post = worker_post(state.worker_client(), WORKER_EXECUTE_WORKFLOW_BATCH_STREAM_PATH, prepared.payload);
    auto profile_ids = TRY(resolve_requested_workflow_profile_ids(state, request.profile_id));

    StreamedBatchRun run(state, handle, owner, prepared.workflow_id, LIVE_BATCH_TEXTS);
    // An older worker without the streamed route still runs the batch, only without events or stop requests.
    run.on_missing_route([&] { return request_standard_batch(state, prepared.workflow_id, prepared.payload); });
    return run.run(calls, profile_ids, std::move(request_post));
}

Result<WhiskBatchRunResponse> run_workflow_batch_multi_profile_live_internal(std::optional<BatchRunHandle> const& handle,
    WorkerState& state, MultiProfileBatchRunRequest const& request, ActiveWorkflowOwner const& owner,
    ActiveRunCalls const& calls)
{
    // Both lists are checked before the worker is touched.
    if (request.prompts.empty())
        return fail(std::string(EMPTY_PROMPTS_MESSAGE));
    if (request.profile_ids.empty())
        return fail(std::string(EMPTY_PROFILE_IDS_MESSAGE));
    TRY(helpers::check_request_paths(request));
    TRY(ensure_worker_running(state));
    auto workflow = TRY(resolve_selected_workflow(state, request.workflow_id));
    auto parts = TRY(resolve_shared_parts(workflow, request));
    auto profiles = TRY(resolve_multi_profiles(state, request.profile_ids));
    auto save_dir = path_text(TRY(resolve_requested_save_dir(state, request.save_dir)));

    ExecuteWorkflowMultiProfilePayload const payload {
        .workflow_id = std::move(parts.engine),
        .prompts = std::move(parts.prompts),
        .style_hint = std::move(parts.style_hint),
        .reference_image_path = request.reference_image_path,
        .reference_title_image_path = request.reference_title_image_path,
        .reference_scene_image_path = request.reference_scene_image_path,
        .reference_style_image_path = request.reference_style_image_path,
        .manual_login_timeout_sec = parts.manual_login_timeout_sec,
        .workflow_steps = workflow.steps,
        .save_dir = std::move(save_dir),
        .profiles = std::move(profiles),
    };
    auto request_post = worker_post(state.worker_client(), WORKER_EXECUTE_WORKFLOW_MULTI_PROFILE_STREAM_PATH, payload);

    // The registry trims the ids and drops blank and repeated ones; the worker gets one record per entry.
    StreamedBatchRun run(state, handle, owner, workflow.id, MULTI_PROFILE_BATCH_TEXTS);
    return run.run(calls, request.profile_ids, std::move(request_post));
}

Result<WhiskBatchRunResponse> run_image_workflow_batch(WorkerState& state, WhiskBatchRunRequest const& request)
{
    return run_whisk_workflow_batch(state, request);
}

Result<WhiskBatchRunResponse> run_image_workflow_batch_live(WorkerState& state, RunEventEmitter emit,
    WhiskBatchRunRequest const& request)
{
    std::optional<BatchRunHandle> const handle = BatchRunHandle { .emit = std::move(emit) };
    return run_workflow_batch_live_internal(handle, state, request, ActiveWorkflowOwner::none());
}

Result<WhiskBatchRunResponse> run_image_workflow_batch_multi_profile_live(WorkerState& state, RunEventEmitter emit,
    MultiProfileBatchRunRequest const& request)
{
    std::optional<BatchRunHandle> const handle = BatchRunHandle { .emit = std::move(emit) };
    return run_workflow_batch_multi_profile_live_internal(handle, state, request, ActiveWorkflowOwner::none());
}

}
