#include "worker/flow_runs.h"

#include <utility>

#include <fmt/format.h>

#include "core/document_memory.h"
#include "core/either_stop.h"
#include "core/runtime.h"
#include "net/http_status.h"
#include "state/folder_grants.h"
#include "state/worker_state.h"
#include "worker/run_resolution.h"
#include "worker/worker_calls_stop.h"
#include "worker/worker_client.h"
#include "worker/worker_error_reply.h"
#include "worker/worker_lines.h"
#include "worker/worker_process.h"
#include "worker/worker_protocol.h"

namespace zolta {

namespace {

constexpr std::string_view FLOW_RUN_SOURCE = "canvas";
constexpr std::string_view STOP_SIGNAL = "stop";
constexpr std::string_view SENSITIVE_PAGE_BLOCKED = "sensitive_page_blocked";

// The payloads the application makes itself write their keys in ascending byte order, like every generic
// object it builds.
nlohmann::ordered_json error_event(std::string message)
{
    nlohmann::ordered_json event;
    event["error"] = std::move(message);
    event["type"] = "error";
    return event;
}

nlohmann::ordered_json refusal_event(std::string const& reply_text)
{
    nlohmann::ordered_json event;
    event["blocked_folders"] = blocked_folders_of(reply_text);
    event["error"] = humanize_run_error(reply_text);
    if (auto review = review_required_of(reply_text)) {
        nlohmann::ordered_json request;
        request["flow_id"] = std::move(review->flow_id);
        request["reason"] = std::move(review->reason);
        event["review_required"] = std::move(request);
    } else {
        event["review_required"] = nullptr;
    }
    event["type"] = "error";
    return event;
}

nlohmann::ordered_json stream_end_event()
{
    return { { "type", "flow_stream_end" } };
}

// Sends the signal and answers null; only a worker that gave no answer at all is an error.
Result<nlohmann::json> send_run_signal(WorkerState& state, std::string const& run_id, std::string_view signal,
    std::string_view failure_prefix)
{
    // The run id is one path segment, encoded, so that no id can turn into another path or a query.
    auto reply = state.worker_client().post_json(worker_signal_path(run_id), { { "signal", signal } });
    if (!reply && !reply.error().has_answer())
        return fail("{}{}", failure_prefix, reply.error().message);
    return nullptr;
}

}

nlohmann::json build_flow_run_body(RunWorkflowJsonArgs args, std::optional<ProfileForWorkflow> const& settings)
{
    nlohmann::json body = nlohmann::json::object();
    body["flow"] = std::move(args.flow_json);
    body["run_id"] = args.run_id;
    body["source"] = FLOW_RUN_SOURCE;
    body["keep_tab"] = args.keep_tab.value_or(false);
    if (args.profile_id)
        body["profile_id"] = *args.profile_id;
    if (args.input_vars)
        body["vars"] = std::move(*args.input_vars);
    if (args.headless_override)
        body["headless"] = *args.headless_override;
    else if (settings)
        body["headless"] = settings->headless;
    if (settings) {
        body["profile_dir"] = settings->profile_dir;
        body["browser_type"] = settings->browser_type;
        if (settings->remote_api_url)
            body["remote_api_url"] = *settings->remote_api_url;
        if (settings->remote_profile_id)
            body["remote_profile_id"] = *settings->remote_profile_id;
        if (settings->locale)
            body["locale"] = *settings->locale;
    }
    return body;
}

namespace {

// Posts the run request and relays its reply to `emit`, as stream_flow_run says. The request's body goes once the
// worker has it, and `body_memory`, which holds what it was charged, with it.
void stream_run_request(HttpRequest request, std::string const& run_id, std::string const& flow_id,
    RunEventEmitter const& emit, std::shared_ptr<DocumentMemory> body_memory)
{
    auto const stop = request.stop;
    // Every page of the web UI hears every run's events, and a page may follow another run than this one (its own,
    // in another tab, or none since a reload). So each event names the run it belongs to, whatever the worker's
    // line said: the application knows which run this stream carries, the events it adds itself included.
    // The flow the run runs, for a stop at an account-security page that does not name it: the page that offers
    // an exception for it (may this flow enter that page?) must not take whatever flow it shows for the run's.
    auto send = [&](nlohmann::ordered_json payload) {
        if (!run_id.empty() && payload.is_object())
            payload["run_id"] = run_id;
        auto const code = payload.is_object() ? payload.find("error_code") : payload.end();
        if (!flow_id.empty() && code != payload.end() && code->is_string() && *code == SENSITIVE_PAGE_BLOCKED) {
            auto named = payload.find("flow_id");
            if (named == payload.end() || !named->is_string() || named->get_ref<std::string const&>().empty())
                payload["flow_id"] = flow_id;
        }
        // An event the web UI cannot take is dropped; the run goes on.
        if (emit)
            (void)emit(std::string(RUNNER_EVENT), std::move(payload));
    };

    // NOTE: A line past the worker's room may have been the run's output or its end, so the run ends there for
    // the web UI, as failed: no later line may tell it otherwise.
    auto unreadable = [&](std::string_view reason) {
        send(error_event(unreadable_run_output(reason)));
        send(stream_end_event());
    };
    bool ended_unread = false;
    auto outcome = WorkerClient::post_lines(
        std::move(request),
        [&](std::string_view line) {
            // Parsed in order-keeping form, so that the worker's event reaches the web UI as the worker wrote it.
            auto event = parse_worker_json_ordered(line);
            if (event) {
                send(std::move(*event));
            } else if (is_past_worker_room(event.error())) {
                unreadable(event.error());
                ended_unread = true;
                return ReadControl::Done;
            } else {
                send(error_event(fmt::format("Parse error: {}", event.error())));
            }
            return ReadControl::Continue;
        },
        [&] { body_memory.reset(); });
    body_memory.reset();
    if (ended_unread)
        return;

    if (!outcome) {
        auto const& error = outcome.error();
        // Only the application's shutdown stops the task; nobody is left to tell.
        if (stop.stop_requested())
            return;
        if (!error.has_answer()) {
            send(error_event(fmt::format("Failed to connect to runner: {}", error.message)));
            return;
        }
        if (!is_success_status(*error.status)) {
            // A refusal whose body could not be read counts as one with an empty body.
            send(refusal_event(std::string()));
            return;
        }
        send(error_event(fmt::format("Stream error: {}", error.message)));
        send(stream_end_event());
        return;
    }
    if (outcome->is_refusal()) {
        send(refusal_event(*outcome->refusal_text));
        return;
    }
    if (auto refused = refused_worker_line_reason(outcome->refused_line))
        return unreadable(*refused);
    send(stream_end_event());
}

std::string run_id_of(nlohmann::json const& body)
{
    auto const run_id = body.is_object() ? body.find("run_id") : body.end();
    return body.is_object() && run_id != body.end() && run_id->is_string() ? run_id->get<std::string>() : std::string();
}

std::string flow_id_of(nlohmann::json const& flow)
{
    auto const id = flow.is_object() ? flow.find("id") : flow.end();
    return flow.is_object() && id != flow.end() && id->is_string() ? id->get<std::string>() : std::string();
}

}

void stream_flow_run(WorkerClient const& client, nlohmann::json const& body, RunEventEmitter const& emit,
    std::stop_token stop)
{
    auto request = client.run_request();
    request.set_json_body(body);
    EitherStop either(worker_calls_stop(), std::move(stop));
    request.stop = either.token();
    auto const flow = body.is_object() ? body.find("flow") : body.end();
    auto flow_id = body.is_object() && flow != body.end() ? flow_id_of(*flow) : std::string();
    stream_run_request(std::move(request), run_id_of(body), flow_id, emit, nullptr);
}

Result<nlohmann::json> run_workflow_json(WorkerState& state, Runtime& runtime, RunEventEmitter emit,
    RunWorkflowJsonArgs args)
{
    WorkerStartWait wait;
    wait.stop = runtime.stop_token();
    TRY(ensure_worker_running(state, wait));

    // A profile that cannot be resolved is not reported: the run goes out without its settings.
    std::optional<ProfileForWorkflow> settings;
    if (auto resolved = resolve_workflow_profile(state, args.profile_id))
        settings = std::move(*resolved);

    // The task keeps its own request, body and emitter and touches no lock of the central state. Of the flow it
    // keeps only the body's text, charged to the budget of documents from outside, and only until the worker has
    // it: the document goes before the task starts.
    auto const run_id = args.run_id;
    auto flow_id = flow_id_of(args.flow_json);
    auto request = state.worker_client().run_request();
    std::shared_ptr<DocumentMemory> body_memory;
    {
        DocumentMemoryScope memory;
        request.set_json_body(build_flow_run_body(std::move(args), settings));
        // The body is made already: it is only counted, never refused (DocumentCharge says why).
        body_memory = charge_kept_apart(request.body->capacity(), RoomWait::Counted);
    }
    runtime.spawn_blocking([request = std::move(request), body_memory = std::move(body_memory), run_id,
                               flow_id = std::move(flow_id), emit = std::move(emit)](std::stop_token stop) mutable {
        EitherStop either(request.stop, std::move(stop));
        request.stop = either.token();
        stream_run_request(std::move(request), run_id, flow_id, emit, std::move(body_memory));
    });
    return run_id;
}

Result<nlohmann::json> signal_workflow_run(WorkerState& state, std::string const& run_id, std::string const& signal)
{
    return send_run_signal(state, run_id, signal, "Failed to signal run: ");
}

Result<nlohmann::json> stop_workflow_run(WorkerState& state, std::string const& run_id)
{
    return send_run_signal(state, run_id, STOP_SIGNAL, "Failed to stop run: ");
}

}
