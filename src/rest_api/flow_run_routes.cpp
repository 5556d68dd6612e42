// Flow runs over REST: POST /api/v1/flows/:id/run answers when the run has ended; POST
// /api/v1/flows/:id/stream relays the run's text as server-sent events while it goes on; POST
// /api/v1/flows/:id/queue records a flow job that runs in the background, which GET /api/v1/flow-jobs and GET
// /api/v1/flow-jobs/:id report. None of these runs is registered as an active run of the application: the
// worker decides what happens when two runs use one profile.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/document_memory.h"
#include "core/either_stop.h"
#include "core/runtime.h"
#include "json/strict_json.h"
#include "net/http_client.h"
#include "net/spool_file.h"
#include "rest_api/flow_run_support.h"
#include "rest_api/flow_stream_relay.h"
#include "rest_api/loop_lines.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "rest_api/route_table.h"
#include "rest_api/stream_producer.h"
#include "rest_api/worker_relay.h"
#include "state/worker_state.h"
#include "worker/worker_calls_stop.h"
#include "worker/worker_client.h"

namespace zolta::rest_api {

using net::HttpRequest;
using net::HttpResponse;

namespace {

constexpr std::string_view LONG_INVALID_FLOW_ID = "Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed";
constexpr std::string_view SHORT_INVALID_FLOW_ID = "Invalid flow ID";

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point since)
{
    auto elapsed = std::chrono::steady_clock::now() - since;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The millisecond stamp of a run id. Two runs of one flow can start in the same millisecond, and the worker
// refuses a second run under an id that is still active, so each stamp is later than the one before.
std::uint64_t unique_run_stamp()
{
    static std::atomic<std::uint64_t> last { 0 };
    auto stamp = WorkerState::now_millis();
    auto previous = last.load();
    while (true) {
        auto const next = std::max(stamp, previous + 1);
        if (last.compare_exchange_weak(previous, next))
            return next;
    }
}

// The flow document named by the path, or the error reply: 400 for an id too long for a file name or with
// other characters (checked before the file system is touched), 404 when no file has that name, 500 when it
// cannot be read or parsed.
std::expected<nlohmann::json, HttpResponse> load_requested_flow(WorkerState& state, std::string_view id,
    std::string_view invalid_id_message)
{
    if (auto refusal = long_flow_id_refusal(id))
        return std::unexpected(std::move(*refusal));
    if (!is_valid_flow_id(id))
        return std::unexpected(rest_error(400, invalid_id_message));
    auto path = find_rest_flow_file(state, id);
    if (!path)
        return std::unexpected(rest_error(404, path.error()));
    auto flow = read_flow_document(*path);
    if (!flow)
        return std::unexpected(rest_error(stored_document_status(flow.error()), flow.error()));
    return std::move(*flow);
}

// A run made ready for the worker: its ids, the request that posts it (body included), and the format its
// streamed form closes with.
struct PreparedRun {
    std::string flow_id;
    std::string run_id;
    zolta::HttpRequest call;
    // What the call's body holds of the budget of documents from outside, until the worker has it.
    std::shared_ptr<DocumentMemory> body_memory;
    std::string response_format;
};

// The steps a run takes once its body is read, in their order: the flow file (400, 404, 500), a worker that
// runs (503), then the run request. They read the disk and may start the worker, so they run where they may
// block. The worker's request ends up holding the run's only copy of what the client sent.
std::expected<PreparedRun, HttpResponse> prepare_run(RestContext& context, std::string flow_id, FlowRunApiRequest run_request,
    std::string_view invalid_id_message, std::string_view run_prefix, std::stop_token const& client_gone)
{
    auto& state = *context.state;
    // The flow file's text, its document and the request made of it are charged to the budget of documents from
    // outside until the request is ready; a client that goes while they wait for room leaves the line at once.
    DocumentMemoryScope memory(RoomWait::AsLongAsTheCall, RoomDeadline { .stop = client_gone });
    PreparedRun prepared;
    prepared.flow_id = std::move(flow_id);
    auto flow = load_requested_flow(state, prepared.flow_id, invalid_id_message);
    if (!flow)
        return std::unexpected(std::move(flow).error());
    if (auto ready = context.ensure_worker(state); !ready)
        return std::unexpected(rest_error(503, ready.error()));

    prepared.run_id = fmt::format("{}_{}_{}", run_prefix, prepared.flow_id, unique_run_stamp());
    // The inputs go to the worker as `vars`, whose `response_format` the streamed form closes with.
    prepared.response_format = response_format_of(run_request.inputs);
    auto body = build_rest_flow_run_body(state, std::move(*flow), prepared.run_id, std::move(run_request.inputs),
        run_request.profile_id, run_request.keep_tab);
    prepared.call = state.worker_client().run_request();
    prepared.call.set_json_body(body);
    // The document goes now; its text stays, on an account of its own, until the worker has it.
    body = nullptr;
    // The body is made already: it is only counted, never refused (DocumentCharge says why).
    prepared.body_memory = charge_kept_apart(prepared.call.body->capacity(), RoomWait::Counted);
    return prepared;
}

// The body first (the framework's plain rejections), then the rest of prepare_run. `release_body` lets the
// client's body go as soon as it has been read, when the caller owns it.
std::expected<PreparedRun, HttpResponse> prepare_run(RestContext& context, HttpRequest const& request,
    std::string_view invalid_id_message, std::string_view run_prefix, std::string* release_body = nullptr)
{
    // What the body's document takes is charged to the server's account of the body where the handler runs on it.
    // An asynchronous route reads it on a pool, away from that account: there it is charged beside the flow's, to
    // the run's caller.
    std::optional<DocumentMemoryScope> memory;
    if (!current_request_memory())
        memory.emplace(RoomWait::AsLongAsTheCall, RoomDeadline { .stop = request.client_gone });
    auto run_request = read_flow_run_request(request, RunOptions::Read);
    if (release_body)
        std::string().swap(*release_body);
    if (!run_request)
        return std::unexpected(std::move(run_request).error());
    return prepare_run(context, std::string(request.path_param("id")), std::move(*run_request), invalid_id_message, run_prefix,
        request.client_gone);
}

// The answer to a run whose output went to a file: the reply written around it, the output read from the file as
// the answer goes out.
HttpResponse spooled_run_reply(FlowRunApiResponse const& reply, std::shared_ptr<net::SpoolFile> output)
{
    auto text = json::to_json_text(reply);
    // NOTE: The output is the first member written as null: the members before it are ids of letters, digits,
    // "_" and "-", and a status word, none of which can hold this text.
    constexpr std::string_view NULL_OUTPUT = R"("output":null)";
    auto const at = text.find(NULL_OUTPUT);
    if (at == std::string::npos)
        return rest_error(500, "The run's output could not be written");
    auto const value_at = at + NULL_OUTPUT.size() - std::string_view("null").size();
    HttpResponse response = json_reply(200, {});
    response.pieces = std::make_shared<net::SpooledSource>(text.substr(0, value_at), std::move(output),
        text.substr(value_at + std::string_view("null").size()));
    return response;
}

HttpResponse flow_run_reply(PreparedRun const& run, Result<FlowStreamOutcome> outcome,
    std::chrono::steady_clock::time_point started)
{
    if (!outcome)
        return rest_error(502, outcome.error());
    FlowRunApiResponse reply;
    reply.run_id = run.run_id;
    reply.flow_id = run.flow_id;
    reply.success = outcome->success;
    reply.status = outcome->success ? "completed" : "error";
    reply.output = std::move(outcome->output).value_or(nullptr);
    reply.duration_ms = elapsed_millis(started);
    reply.error = outcome->error;
    if (outcome->spooled_output)
        return spooled_run_reply(reply, std::move(outcome->spooled_output));
    return json_reply(200, json::to_json_text(reply));
}

// Posts a prepared run from `loop` and answers its reply there. A client that goes away ends the run, as the
// worker stops a run whose caller has gone; quitting ends it too.
void run_prepared_flow(RelayLoop const& loop, PreparedRun run, std::stop_token const& client_gone,
    std::filesystem::path spool_folder, std::function<void(HttpResponse)> answer)
{
    auto stop = std::make_shared<EitherStop>(worker_calls_stop(), client_gone);
    auto call = std::move(run.call);
    call.stop = stop->token();
    auto body_memory = std::move(run.body_memory);
    run_flow_on_worker_async(loop, std::move(call), std::move(body_memory), std::move(spool_folder),
        [run = std::move(run), stop, answer = std::move(answer), started = std::chrono::steady_clock::now()](
            Result<FlowStreamOutcome> outcome) { answer(flow_run_reply(run, std::move(outcome), started)); });
}

// The blocking forms below run on the handler pool and wait for the answer of the relay they start on the
// runtime (runtime_relay_loop); the asynchronous ones prepare the run on the pool and relay it from the
// connection's event loop, where no thread waits for the worker.
HttpResponse wait_for_answer(RestContext& context, std::function<void(RelayLoop loop, std::function<void(HttpResponse)> answer)> start)
{
    auto answered = std::make_shared<std::promise<HttpResponse>>();
    auto answer = answered->get_future();
    auto loop = runtime_relay_loop(context);
    loop.to_loop([loop, start = std::move(start), answered] {
        start(loop, [answered](HttpResponse response) { answered->set_value(std::move(response)); });
    });
    return answer.get();
}

HttpResponse rest_run_flow(RestContext& context, HttpRequest const& request)
{
    auto run = prepare_run(context, request, LONG_INVALID_FLOW_ID, "api");
    if (!run)
        return std::move(run).error();
    return wait_for_answer(context, [run = std::make_shared<PreparedRun>(std::move(*run)), client_gone = request.client_gone,
                                        runtime = context.runtime, spool_folder = incoming_bodies_dir(*context.state)](
                                        RelayLoop loop, std::function<void(HttpResponse)> answer) {
        run_prepared_flow(waiting_loop(std::move(loop), runtime), std::move(*run), client_gone, spool_folder, std::move(answer));
    });
}

void rest_run_flow_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder)
{
    auto loop = relay_loop_of(responder);
    loop.to_pool([context, request = std::move(request), responder, loop]() mutable {
        auto run = prepare_run(*context, request, LONG_INVALID_FLOW_ID, "api", &request.body);
        if (!run)
            return responder.reply(std::move(run).error());
        loop.to_loop([loop = waiting_loop(loop, context->runtime), run = std::move(*run), client_gone = request.client_gone,
                         spool_folder = incoming_bodies_dir(*context->state), responder]() mutable {
            run_prepared_flow(loop, std::move(run), client_gone, std::move(spool_folder),
                [responder](HttpResponse answer) { responder.reply(std::move(answer)); });
        });
    });
}

HttpResponse rest_stream_flow(RestContext& context, HttpRequest const& request)
{
    auto run = prepare_run(context, request, SHORT_INVALID_FLOW_ID, "stream");
    if (!run)
        return std::move(run).error();
    return wait_for_answer(context, [context = std::make_shared<RestContext>(context),
                                        run = std::make_shared<PreparedRun>(std::move(*run))](
                                        RelayLoop loop, std::function<void(HttpResponse)> answer) {
        start_flow_stream(context, std::move(loop), std::move(run->call), std::move(run->body_memory),
            StreamProducer(run->run_id, run->response_format), std::move(answer));
    });
}

void rest_stream_flow_async(std::shared_ptr<RestContext> context, HttpRequest request, RestResponder responder)
{
    auto loop = relay_loop_of(responder);
    loop.to_pool([context, request = std::move(request), responder, loop]() mutable {
        auto run = prepare_run(*context, request, SHORT_INVALID_FLOW_ID, "stream", &request.body);
        if (!run)
            return responder.reply(std::move(run).error());
        loop.to_loop([context, loop, run = std::move(*run), responder]() mutable {
            start_flow_stream(context, loop, std::move(run.call), std::move(run.body_memory),
                StreamProducer(run.run_id, run.response_format),
                [responder](HttpResponse answer) { responder.reply(std::move(answer)); });
        });
    });
}

void report_job_update(Result<void> const& updated, std::string const& job_id, std::string_view what)
{
    if (!updated)
        std::fprintf(stderr, "[FlowJob] Failed to mark job %s as %.*s: %s\n", job_id.c_str(),
            static_cast<int>(what.size()), what.data(), updated.error().c_str());
}

void run_flow_job_bg(RestContext context, std::string job_id, nlohmann::json flow, std::optional<nlohmann::json> inputs,
    std::optional<std::string> profile_id)
{
    auto const started = std::chrono::steady_clock::now();
    auto& api = *context.api;
    auto& state = *context.state;
    report_job_update(api.start_flow_job(job_id), job_id, "running");
    auto fail_job = [&](std::string message) {
        report_job_update(api.fail_flow_job(job_id, std::move(message), elapsed_millis(started)), job_id, "error");
    };

    if (auto ready = context.ensure_worker(state); !ready)
        return fail_job(ready.error());
    auto outcome = run_flow_on_worker(state,
        build_rest_flow_run_body(state, std::move(flow), fmt::format("fjob_{}", job_id), inputs, profile_id, std::nullopt));
    if (!outcome)
        return fail_job(outcome.error());
    if (outcome->success) {
        report_job_update(api.complete_flow_job(job_id, outcome->output, elapsed_millis(started)), job_id, "completed");
        return;
    }
    fail_job(outcome->error.value_or("Flow failed"));
}

HttpResponse rest_queue_flow(RestContext& context, HttpRequest const& request)
{
    auto job_request = read_flow_run_request(request, RunOptions::Ignored);
    if (!job_request)
        return std::move(job_request).error();
    std::string const id(request.path_param("id"));
    // The flow file's text and its document are charged to the budget of documents from outside while they are read;
    // the job, which starts at once, makes its run's body of the document and holds only that body's text, charged,
    // until the worker has it.
    DocumentMemoryScope memory(RoomWait::AsLongAsTheCall, RoomDeadline { .stop = request.client_gone });
    auto flow = load_requested_flow(*context.state, id, SHORT_INVALID_FLOW_ID);
    if (!flow)
        return std::move(flow).error();
    auto job = context.api->enqueue_flow_job(id, job_request->inputs, job_request->profile_id);
    if (!job)
        return rest_error_from_message(job.error());
    context.runtime->spawn_blocking([context, job_id = job->id, flow = std::move(*flow), inputs = job_request->inputs,
                                        profile_id = job_request->profile_id](std::stop_token) mutable {
        run_flow_job_bg(std::move(context), std::move(job_id), std::move(flow), std::move(inputs), std::move(profile_id));
    });
    return json_reply(202, json::to_json_text(*job));
}

HttpResponse rest_list_flow_jobs(RestContext& context, HttpRequest const&)
{
    auto jobs = context.api->list_flow_jobs();
    if (!jobs)
        return rest_error_from_message(jobs.error());
    return json_reply(200, json::dump_json(json::to_json_value(*jobs)));
}

HttpResponse rest_get_flow_job(RestContext& context, HttpRequest const& request)
{
    auto job = context.api->get_flow_job(std::string(request.path_param("id")));
    if (!job)
        return rest_error_from_message(job.error());
    return json_reply(200, json::to_json_text(*job));
}

}

void add_flow_run_routes(RouteTable& table)
{
    table.add("POST", "/api/v1/flows/:id/run", KeyCheck::Required, rest_run_flow, rest_run_flow_async);
    table.add("POST", "/api/v1/flows/:id/stream", KeyCheck::Required, rest_stream_flow, rest_stream_flow_async);
    table.add("POST", "/api/v1/flows/:id/queue", KeyCheck::Required, rest_queue_flow);
    table.add("GET", "/api/v1/flow-jobs", KeyCheck::Required, rest_list_flow_jobs);
    table.add("GET", "/api/v1/flow-jobs/:id", KeyCheck::Required, rest_get_flow_job);
}

}
