// Flow runs over REST: POST /api/v1/flows/:id/run answers when the run has ended; POST
// /api/v1/flows/:id/stream relays the run's text as server-sent events while it goes on; POST
// /api/v1/flows/:id/queue records a flow job that runs in the background, which GET /api/v1/flow-jobs and GET
// /api/v1/flow-jobs/:id report. None of these runs is registered as an active run of the application: the
// worker decides what happens when two runs use one profile.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/either_stop.h"
#include "core/runtime.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "net/ndjson_reader.h"
#include "rest_api/flow_run_support.h"
#include "rest_api/frame_relay.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "rest_api/route_table.h"
#include "rest_api/stream_producer.h"
#include "state/worker_state.h"
#include "worker/worker_client.h"

namespace zolta::rest_api {

using net::HttpRequest;
using net::HttpResponse;

namespace {

constexpr std::string_view LONG_INVALID_FLOW_ID = "Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed";
constexpr std::string_view SHORT_INVALID_FLOW_ID = "Invalid flow ID";

// Frames that may wait for the client's stream to begin.
constexpr std::size_t FLOW_STREAM_WAITING_FRAMES = 64;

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

// The flow document named by the path, or the error reply: 400 for an id with other characters (checked
// before the file system is touched), 404 when no file has that name, 500 when it cannot be read or parsed.
std::expected<nlohmann::json, HttpResponse> load_requested_flow(WorkerState& state, std::string_view id,
    std::string_view invalid_id_message)
{
    if (!is_valid_flow_id(id))
        return std::unexpected(rest_error(400, invalid_id_message));
    auto path = find_rest_flow_file(state, id);
    if (!path)
        return std::unexpected(rest_error(404, path.error()));
    auto flow = read_flow_document(*path);
    if (!flow)
        return std::unexpected(rest_error(500, flow.error()));
    return std::move(*flow);
}

HttpResponse rest_run_flow(RestContext& context, HttpRequest const& request)
{
    auto run_request = read_flow_run_request(request, RunOptions::Read);
    if (!run_request)
        return std::move(run_request).error();
    auto& state = *context.state;
    std::string const id(request.path_param("id"));
    auto flow = load_requested_flow(state, id, LONG_INVALID_FLOW_ID);
    if (!flow)
        return std::move(flow).error();
    if (auto ready = context.ensure_worker(state); !ready)
        return rest_error(503, ready.error());

    std::string const run_id = fmt::format("api_{}_{}", id, unique_run_stamp());
    auto body = build_rest_flow_run_body(state, std::move(*flow), run_id, run_request->inputs,
        run_request->profile_id, run_request->keep_tab);
    auto const started = std::chrono::steady_clock::now();
    // A client that goes away ends the run, as the worker stops a run whose caller has gone.
    auto outcome = run_flow_on_worker(state, body, request.client_gone);
    if (!outcome)
        return rest_error(502, outcome.error());

    FlowRunApiResponse reply;
    reply.run_id = run_id;
    reply.flow_id = id;
    reply.success = outcome->success;
    reply.status = outcome->success ? "completed" : "error";
    reply.output = outcome->output.value_or(nullptr);
    reply.duration_ms = elapsed_millis(started);
    reply.error = outcome->error;
    return json_reply(200, json::to_json_text(reply));
}

// One streamed run, shared by the handler, the task that reads the worker's reply and the reply body. The handler
// answers only once the worker has answered the run's request: the event stream for a run it accepted, the error
// reply otherwise.
struct FlowStreamSession {
    FrameRelay frames { FLOW_STREAM_WAITING_FRAMES };

    std::mutex mutex;
    std::condition_variable decided_signal;
    bool decided { false };
    // The error reply when the run did not start; nothing when the stream is to be served.
    std::optional<HttpResponse> refusal;

    void decide(std::optional<HttpResponse> made)
    {
        std::lock_guard lock(mutex);
        if (decided)
            return;
        decided = true;
        refusal = std::move(made);
        decided_signal.notify_all();
    }

    std::optional<HttpResponse> wait_for_decision()
    {
        std::unique_lock lock(mutex);
        decided_signal.wait(lock, [&] { return decided; });
        return std::move(refusal);
    }
};

// Closes the relay once the reply body (or the reply that never got to send it) is gone, so that the producer's
// later frames are dropped at once instead of waiting for room.
struct StreamReceiver {
    std::shared_ptr<FlowStreamSession> session;
    ~StreamReceiver() { session->frames.close(); }
};

// Posts the run and reads the worker's reply. A 2xx head lets the handler start the event stream, which the
// run's frames then feed; a refusal or a request that got no answer becomes the handler's error reply. Always
// decides and finishes the relay before it returns, so that neither the handler nor the reply body waits for
// ever. The run is not stopped when the client goes away: the producer reads on to the end of the run and only
// its frames are dropped.
void rest_stream_producer(std::shared_ptr<FlowStreamSession> const& session, WorkerClient const& client,
    nlohmann::json const& body, StreamProducer producer, std::stop_token stop)
{
    struct Closer {
        FlowStreamSession& session;
        ~Closer()
        {
            session.decide(rest_error(500, "The flow stream ended before the worker answered"));
            session.frames.finish();
        }
    } const closer { *session };

    auto worker_request = client.request(HttpMethod::Post, "/runner/run");
    worker_request.set_json_body(body);
    EitherStop either(worker_request.stop, stop);
    worker_request.stop = either.token();

    NdjsonLineReader reader;
    auto on_head = [&](int status, std::vector<HttpHeader> const&) {
        if (is_success_status(status))
            session->decide(std::nullopt);
        return ReadControl::Continue;
    };
    auto on_chunk = [&](std::string_view chunk) {
        return reader.feed(chunk, [&](std::string_view line) {
            auto step = producer.handle_line(line);
            if (step.frame)
                session->frames.send(std::move(*step.frame), stop);
            if (!step.finished)
                return ReadControl::Continue;
            session->frames.finish();
            return ReadControl::Done;
        });
    };
    auto reply = http_send_streaming(worker_request, on_head, on_chunk);
    // After an accepted run, a stream that breaks off ends the client's stream silently (the closer finishes it).
    if (!reply) {
        if (auto failure = run_request_failure(reply.error()))
            session->decide(rest_error(502, *failure));
    } else if (!reply->is_success()) {
        session->decide(rest_error(502, worker_refusal_message(reply->body)));
    }
}

HttpResponse rest_stream_flow(RestContext& context, HttpRequest const& request)
{
    auto run_request = read_flow_run_request(request, RunOptions::Read);
    if (!run_request)
        return std::move(run_request).error();
    auto& state = *context.state;
    std::string const id(request.path_param("id"));
    auto flow = load_requested_flow(state, id, SHORT_INVALID_FLOW_ID);
    if (!flow)
        return std::move(flow).error();
    if (auto ready = context.ensure_worker(state); !ready)
        return rest_error(503, ready.error());

    std::string const run_id = fmt::format("stream_{}_{}", id, unique_run_stamp());
    auto body = build_rest_flow_run_body(state, std::move(*flow), run_id, run_request->inputs,
        run_request->profile_id, run_request->keep_tab);
    std::optional<nlohmann::json> vars;
    if (auto found = body.find("vars"); found != body.end())
        vars = *found;
    StreamProducer producer(run_id, response_format_of(vars));

    // The worker's reply is read on a thread of its own, which goes on with the stream once this handler has
    // answered. This handler runs on the handler pool, so its wait for the worker's head holds no event loop.
    auto session = std::make_shared<FlowStreamSession>();
    context.runtime->spawn_blocking([session, client = state.worker_client(), body = std::move(body),
                                        producer = std::move(producer)](std::stop_token stop) mutable {
        rest_stream_producer(session, client, body, std::move(producer), std::move(stop));
    });
    if (auto refusal = session->wait_for_decision())
        return std::move(*refusal);

    HttpResponse response;
    response.status = 200;
    response.content_type = "text/event-stream";
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.headers.emplace_back("X-Accel-Buffering", "no");
    // Built in place: a temporary receiver would close the relay as it goes away.
    auto receiver = std::make_shared<StreamReceiver>(session);
    response.stream = receiver->session->frames.serve(receiver);
    return response;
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
    auto body = build_rest_flow_run_body(state, std::move(flow), fmt::format("fjob_{}", job_id), inputs, profile_id,
        std::nullopt);
    auto outcome = run_flow_on_worker(state, body);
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
    table.add("POST", "/api/v1/flows/:id/run", KeyCheck::Required, rest_run_flow);
    table.add("POST", "/api/v1/flows/:id/stream", KeyCheck::Required, rest_stream_flow);
    table.add("POST", "/api/v1/flows/:id/queue", KeyCheck::Required, rest_queue_flow);
    table.add("GET", "/api/v1/flow-jobs", KeyCheck::Required, rest_list_flow_jobs);
    table.add("GET", "/api/v1/flow-jobs/:id", KeyCheck::Required, rest_get_flow_job);
}

}
