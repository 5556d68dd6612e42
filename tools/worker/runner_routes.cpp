// Flow-run routes.
//
//   POST /runner/run                  {flow, run_id, source, vars, keep_tab, headless, profile_* ...} ->
//                                     newline-delimited JSON run events
//   POST /runner/signal/{runId}       {"signal"} -> {"ok", "run_id", "signal"}; 404 {"detail"} for an unknown
//                                     run. "stop" and "close" stop a running run; other signals wake the node
//                                     that waits for them.
//   GET  /runner/runs                 {"runs": [{run_id, flow_id, source, status}]}, oldest first; status is
//                                     "running", "done", "error" or "stopped"
//   GET  /__standin/runs/{runId}/wait?timeout_ms=N
//                                     test hook: answers the run's summary once it has ended, 408 when it
//                                     is still running after N ms (default 5000), 404 for an unknown run
//
// A run walks the flow's "nodes" from the first: after a node comes the node named by its "next", else the
// next node in the list; a node of type "return" ends the flow. Events: flow_start {run_id, flow_id},
// node_start {node_id, node_type}, node_done {node_id, duration_ms[, output]}, node_error {node_id, error
// [, error_code]}, text_delta {node_id, delta}, flow_output {output}, human_pause, login_required, and last
// flow_done {success[, error]} (after an "error" event when the flow failed). Text deltas with no explicit
// output give flow_output {"response": the joined text}. A client that goes away stops the run.
//
// Node types that script the run (their settings in "params"):
//   standin_delay   {ms}                  waits, stoppable
//   standin_fail    {error, error_code}   node_error; the flow goes on at the node's "on_error", else fails
//   standin_text    {deltas: [text]}      one text_delta per text
//   standin_output  {output}              flow_output with that value
//   standin_echo                          flow_output with the request body minus "flow"
//   standin_pause   {message}             human_pause, then waits for the signal "confirm_human_pause"
//   standin_login   {platform, message}   login_required, then waits for the signal "confirm_login"
//   standin_hang                          says nothing more until stopped or the client goes away
//   standin_clock   {count, interval_ms}  `count` text deltas (1 by default), `interval_ms` apart (0 by default),
//                                         each the system's monotonic clock in nanoseconds when it was written:
//                                         the benchmarks measure what the application adds to each event with it
// Any other type just succeeds.
//
// The flow's object "__standin" scripts the reply (see stream_script.h):
//   refuse: "path_not_allowed" (403, detail {code, message, folders}), "flow_review_required" (403, detail
//           {code, flow_id[, reason]}) or "input_file_missing" (400); folders, reason fill them
//   status, body: refuse with that status and body (text, or JSON when body is not a string)
//   delay_ms, event_delay_ms, hang, chunk_bytes, crlf, blank_lines, bad_line, no_final_newline, end_after,
//   abort_after, hang_after: the shape of the stream

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "http_replies.h"
#include "ndjson_stream.h"
#include "routes.h"

namespace standin {

namespace {

// A flow whose links form a loop still ends.
constexpr std::size_t MAX_WALKED_NODES = 1000;

constexpr std::chrono::milliseconds DEFAULT_RUN_WAIT { 5000 };

std::string text_member(nlohmann::json const& object, char const* key, std::string fallback = {})
{
    if (!object.is_object())
        return fallback;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return fallback;
    return found->get<std::string>();
}

long long integer_member(nlohmann::json const& object, char const* key, long long fallback)
{
    if (!object.is_object())
        return fallback;
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer())
        return fallback;
    return found->get<long long>();
}

nlohmann::json object_member(nlohmann::json const& object, char const* key)
{
    if (!object.is_object())
        return nlohmann::json::object();
    auto found = object.find(key);
    if (found == object.end())
        return nlohmann::json::object();
    return *found;
}

std::optional<std::size_t> node_index_of(nlohmann::json const& nodes, std::string const& node_id)
{
    // An absent link names no node, not the first node without an id.
    if (node_id.empty())
        return std::nullopt;
    for (std::size_t index = 0; index < nodes.size(); ++index) {
        if (text_member(nodes[index], "id") == node_id)
            return index;
    }
    return std::nullopt;
}

enum class NodeOutcome {
    Done,
    Failed,
    Stopped,
};

class FlowWalk {
public:
    FlowWalk(NdjsonStream& stream, nlohmann::json const& request_body)
        : m_stream(stream)
        , m_body(request_body)
        , m_flow(request_body.at("flow"))
    {
    }

    RunStatus run()
    {
        std::string const run_id = text_member(m_body, "run_id");
        if (!m_stream.emit({ { "type", "flow_start" }, { "run_id", run_id }, { "flow_id", text_member(m_flow, "id") } }))
            return end_status();

        nlohmann::json const empty = nlohmann::json::array();
        auto found_nodes = m_flow.find("nodes");
        nlohmann::json const& nodes = found_nodes != m_flow.end() && found_nodes->is_array() ? *found_nodes : empty;

        std::size_t index = 0;
        for (std::size_t walked = 0; index < nodes.size() && walked < MAX_WALKED_NODES; ++walked) {
            nlohmann::json const& node = nodes[index];
            std::string const node_id = text_member(node, "id", "node_" + std::to_string(index));
            std::string const node_type = text_member(node, "type");
            if (!m_stream.emit({ { "type", "node_start" }, { "node_id", node_id }, { "node_type", node_type } }))
                return end_status();

            auto const started = std::chrono::steady_clock::now();
            std::optional<nlohmann::json> output;
            NodeOutcome outcome = run_node(node, node_id, node_type, output);
            if (outcome == NodeOutcome::Stopped || m_stream.stopped())
                return end_status();

            if (outcome == NodeOutcome::Failed) {
                nlohmann::json const params = object_member(node, "params");
                std::string const error = text_member(params, "error", "Node failed");
                nlohmann::json event = { { "type", "node_error" }, { "node_id", node_id }, { "error", error } };
                if (auto code = text_member(params, "error_code"); !code.empty())
                    event["error_code"] = code;
                if (!m_stream.emit(event))
                    return end_status();
                if (auto handler = node_index_of(nodes, text_member(node, "on_error"))) {
                    index = *handler;
                    continue;
                }
                m_failure = error;
                break;
            }

            auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            nlohmann::json done = { { "type", "node_done" }, { "node_id", node_id }, { "duration_ms", elapsed.count() } };
            if (output)
                done["output"] = *output;
            if (!m_stream.emit(done))
                return end_status();
            if (node_type == "return")
                break;
            auto next = node_index_of(nodes, text_member(node, "next"));
            index = next ? *next : index + 1;
        }
        return finish();
    }

private:
    NodeOutcome run_node(nlohmann::json const& node, std::string const& node_id, std::string const& node_type,
        std::optional<nlohmann::json>& output)
    {
        nlohmann::json const params = object_member(node, "params");
        if (node_type == "standin_delay") {
            auto const milliseconds = std::max(0LL, integer_member(params, "ms", 0));
            if (m_stream.wait(std::chrono::milliseconds(milliseconds)) != RunControl::WaitResult::Elapsed)
                return NodeOutcome::Stopped;
            return NodeOutcome::Done;
        }
        if (node_type == "standin_fail")
            return NodeOutcome::Failed;
        if (node_type == "standin_text") {
            std::string joined;
            auto found = params.find("deltas");
            if (found != params.end() && found->is_array()) {
                for (auto const& delta : *found) {
                    if (!delta.is_string())
                        continue;
                    joined += delta.get<std::string>();
                    if (!m_stream.emit({ { "type", "text_delta" }, { "node_id", node_id }, { "delta", delta } }))
                        return NodeOutcome::Stopped;
                }
            }
            m_text += joined;
            output = nlohmann::json { { "text", joined } };
            return NodeOutcome::Done;
        }
        if (node_type == "standin_output") {
            m_output_sent = true;
            nlohmann::json const value = params.is_object() && params.contains("output") ? params["output"] : nlohmann::json();
            if (!m_stream.emit({ { "type", "flow_output" }, { "output", value } }))
                return NodeOutcome::Stopped;
            return NodeOutcome::Done;
        }
        if (node_type == "standin_echo") {
            m_output_sent = true;
            nlohmann::json echoed = m_body;
            echoed.erase("flow");
            if (!m_stream.emit({ { "type", "flow_output" }, { "output", echoed } }))
                return NodeOutcome::Stopped;
            return NodeOutcome::Done;
        }
        if (node_type == "standin_pause" || node_type == "standin_login") {
            bool const pause = node_type == "standin_pause";
            nlohmann::json event = {
                { "type", pause ? "human_pause" : "login_required" },
                { "node_id", node_id },
                { "message", text_member(params, "message", pause ? "Waiting for the user" : "Please sign in") },
            };
            if (!pause)
                event["platform"] = text_member(params, "platform", "standin");
            if (!m_stream.emit(event))
                return NodeOutcome::Stopped;
            auto const awaited = pause ? "confirm_human_pause" : "confirm_login";
            while (true) {
                auto result = m_stream.wait(std::chrono::hours(1), awaited);
                if (result == RunControl::WaitResult::Signalled)
                    return NodeOutcome::Done;
                if (result == RunControl::WaitResult::Stopped)
                    return NodeOutcome::Stopped;
            }
        }
        if (node_type == "standin_hang") {
            m_stream.hang_until_stopped();
            return NodeOutcome::Stopped;
        }
        if (node_type == "standin_clock") {
            auto const count = std::max(1LL, integer_member(params, "count", 1));
            auto const interval = std::chrono::milliseconds(std::max(0LL, integer_member(params, "interval_ms", 0)));
            std::string joined;
            for (long long written = 0; written < count; ++written) {
                if (written > 0 && interval.count() > 0
                    && m_stream.wait(interval) != RunControl::WaitResult::Elapsed)
                    return NodeOutcome::Stopped;
                // steady_clock is CLOCK_MONOTONIC, which every process of the machine shares.
                auto const now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch());
                std::string const delta = std::to_string(now.count()) + "\n";
                joined += delta;
                if (!m_stream.emit({ { "type", "text_delta" }, { "node_id", node_id }, { "delta", delta } }))
                    return NodeOutcome::Stopped;
            }
            m_text += joined;
            output = nlohmann::json { { "text", joined } };
            return NodeOutcome::Done;
        }
        return NodeOutcome::Done;
    }

    RunStatus finish()
    {
        if (m_failure) {
            if (m_stream.emit({ { "type", "error" }, { "error", *m_failure } }))
                m_stream.emit({ { "type", "flow_done" }, { "success", false }, { "error", *m_failure } });
            return m_stream.stopped() ? end_status() : RunStatus::Error;
        }
        if (!m_text.empty() && !m_output_sent) {
            if (!m_stream.emit({ { "type", "flow_output" }, { "output", { { "response", m_text } } } }))
                return end_status();
        }
        m_stream.emit({ { "type", "flow_done" }, { "success", true } });
        return m_stream.stopped() ? end_status() : RunStatus::Done;
    }

    // The status of a run whose stream ended before the flow did.
    RunStatus end_status()
    {
        if (m_stream.client_gone())
            return RunStatus::Stopped;
        if (m_stream.stopped()) {
            // A stop asked through a signal winds the run down with a last event the client can show.
            m_stream.emit_unconditionally({ { "type", "flow_done" }, { "success", false }, { "error", "Stopped by user" } });
            return RunStatus::Stopped;
        }
        return m_failure ? RunStatus::Error : RunStatus::Done;
    }

    NdjsonStream& m_stream;
    nlohmann::json const& m_body;
    nlohmann::json const& m_flow;
    std::string m_text;
    bool m_output_sent { false };
    std::optional<std::string> m_failure;
};

void handle_run(StandinState& state, httplib::Request const& request, httplib::Response& response)
{
    auto body = read_json_object(request, response);
    if (!body)
        return;
    start_flow_run(state, std::move(*body), response);
}

}

void start_flow_run(StandinState& state, nlohmann::json run_body, httplib::Response& response)
{
    auto body = &run_body;
    auto flow = body->find("flow");
    if (flow == body->end() || !flow->is_object()) {
        reply_json(response, 422, { { "detail", "Field `flow` must be an object" } });
        return;
    }
    auto run_id_member = body->find("run_id");
    if (run_id_member == body->end() || !run_id_member->is_string() || run_id_member->get<std::string>().empty()) {
        reply_json(response, 422, { { "detail", "Field `run_id` must be a non-empty text" } });
        return;
    }
    std::string const run_id = run_id_member->get<std::string>();

    StreamScript script = script_from_json(object_member(*flow, "__standin"));
    if (script.delay.count() > 0)
        state.shutdown_control().wait(script.delay);
    if (auto refusal = refusal_of(script, text_member(*flow, "id"))) {
        reply_refusal(response, *refusal);
        return;
    }

    auto control = state.begin_run(run_id, text_member(*flow, "id"), text_member(*body, "source"));
    if (!control) {
        reply_json(response, 409, { { "detail", "Run is already active: " + run_id } });
        return;
    }

    auto shared_body = std::make_shared<nlohmann::json>(std::move(*body));
    auto status = std::make_shared<RunStatus>(RunStatus::Stopped);
    reply_ndjson(
        response, std::move(script), control,
        [shared_body, status](NdjsonStream& stream) { *status = FlowWalk(stream, *shared_body).run(); },
        [&state, run_id, status](NdjsonStream const* stream) {
            state.finish_run(run_id, stream ? *status : RunStatus::Stopped);
        });
}

namespace {

void handle_signal(StandinState& state, httplib::Request const& request, httplib::Response& response)
{
    auto body = read_json_object(request, response);
    if (!body)
        return;
    std::string const run_id = request.matches[1];
    std::string const signal = text_member(*body, "signal");
    if (signal.empty()) {
        reply_json(response, 422, { { "detail", "Field `signal` must be a non-empty text" } });
        return;
    }
    if (!state.signal_run(run_id, signal)) {
        reply_json(response, 404, { { "detail", "Run not found: " + run_id } });
        return;
    }
    reply_json(response, 200, { { "ok", true }, { "run_id", run_id }, { "signal", signal } });
}

nlohmann::json summary_json(RunSummary const& summary)
{
    return {
        { "run_id", summary.run_id },
        { "flow_id", summary.flow_id },
        { "source", summary.source },
        { "status", run_status_name(summary.status) },
    };
}

}

void register_runner_routes(httplib::Server& server, StandinState& state)
{
    server.Post("/runner/run", [&state](httplib::Request const& request, httplib::Response& response) {
        handle_run(state, request, response);
    });
    server.Post(R"(/runner/signal/(.+))", [&state](httplib::Request const& request, httplib::Response& response) {
        handle_signal(state, request, response);
    });
    server.Get("/runner/runs", [&state](httplib::Request const&, httplib::Response& response) {
        nlohmann::json runs = nlohmann::json::array();
        for (auto const& summary : state.list_runs())
            runs.push_back(summary_json(summary));
        reply_json(response, 200, { { "runs", runs } });
    });
    server.Get(R"(/__standin/runs/(.+)/wait)", [&state](httplib::Request const& request, httplib::Response& response) {
        std::string const run_id = request.matches[1];
        auto timeout = DEFAULT_RUN_WAIT;
        if (request.has_param("timeout_ms")) {
            std::string const text = request.get_param_value("timeout_ms");
            long long milliseconds = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
            if (error == std::errc() && end == text.data() + text.size() && milliseconds >= 0)
                timeout = std::chrono::milliseconds(milliseconds);
        }
        if (auto ended = state.wait_for_run_end(run_id, timeout)) {
            reply_json(response, 200, summary_json(*ended));
            return;
        }
        bool const known = state.knows_run(run_id);
        reply_json(response, known ? 408 : 404, { { "detail", known ? "Run is still running" : "Run not found" } });
    });
}

}
