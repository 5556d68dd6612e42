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
// next node in the list; a node of type "return" ends the flow. A flow that has not ended after 1000 steps is
// stopped there and fails ("The flow was stopped after 1000 steps without reaching its end"). Events:
// flow_start {run_id, flow_id}, node_start {node_id, node_type}, node_done {node_id, duration_ms[, output]},
// node_error {node_id, error[, error_code]}, text_delta {node_id, delta}, flow_output {output}, human_pause,
// login_required, and last flow_done {success[, error]} (after an "error" event when the flow failed; a run
// stopped by a signal ends with flow_done {success: false, error: "Stopped by user", stopped: true}). Text
// deltas with no explicit output give flow_output {"response": the joined text}. A client that goes away stops
// the run.
//
// Node types that script the run (their settings in "params"):
//   standin_delay   {ms}                  waits, stoppable
//   standin_fail    {error, error_code, host, url, group}
//                                         node_error with those members (a stop at an account-security page
//                                         names its host, url and group); the flow goes on at the node's
//                                         "on_error", else fails
//   standin_text    {deltas: [text]}      one text_delta per text
//   standin_output  {output}              flow_output with that value
//   standin_echo                          flow_output with the request body minus "flow"
//   standin_large_output {bytes}          a text of `bytes` bytes as the step's output (node_done {output: {text}})
//                                         and as the flow's (flow_output {output: {response}}), as a step that
//                                         scraped a page or took a picture reports it
//   standin_pause   {message}             human_pause, then waits for the signal "confirm_human_pause"
//   standin_login   {platform, message}   login_required, then waits for the signal "confirm_login"
//   standin_hang                          says nothing more until stopped or the client goes away
//   standin_clock   {count, interval_ms}  `count` text deltas (1 by default), `interval_ms` apart (0 by default),
//                                         each the system's monotonic clock in nanoseconds when it was written:
//                                         the benchmarks measure what the application adds to each event with it
// The ordinary node types of a flow (browser_session, goto, type, extract, screenshot, condition, human_pause,
// return and the other page actions) are read as browser_simulation.h says, without a browser; a condition
// goes on at the node its branch names. Any other type just succeeds.
//
// A flow whose id has an entry in the flow-trust file (QUORVEX_FLOW_TRUST) runs only when the entry is approved
// and the user's file still has the approved hash; otherwise the run is refused with 403 {"detail": {"code":
// "flow_review_required", "flow_id", "reason": "untrusted" or "modified"}}. A trust file that is there but cannot
// be read or parsed lets only a built-in flow without a user's copy run; any other gets the reason
// "trust_unreadable" (flow_documents.h). Every run that starts is recorded in
// the run history (execution_routes.cpp) with the events it sent; when an approved flow that had not run yet
// ends well, the live stream tells the interface ("flow_first_run_done").
//
// The flow's object "__standin" scripts the reply (see stream_script.h):
//   refuse: "path_not_allowed" (403, detail {code, message, folders}), "flow_review_required" (403, detail
//           {code, flow_id[, reason]}) or "input_file_missing" (400); folders, reason fill them
//   status, body: refuse with that status and body (text, or JSON when body is not a string);
//           refusal_cut_after: N announces the whole body and drops the connection after its first N bytes
//   delay_ms, event_delay_ms, hang, chunk_bytes, crlf, blank_lines, bad_line, long_line_bytes,
//   no_final_newline, end_after, abort_after, hang_after: the shape of the stream
//   stay_open: the run stays open after the flow's end, as a worker keeps the interface's finished run for
//           run-to-here: the signal "run_from:A" walks again from the step A to the end, "run_from:A:stop:B"
//           from A through B, each ending with its own flow_done; "close", "stop" or the client leaving end
//           the stream (the run keeps the status of its last walk)

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "browser_simulation.h"
#include "flow_documents.h"
#include "http_replies.h"
#include "ndjson_stream.h"
#include "routes.h"

namespace standin {

namespace {

// A flow whose links form a loop still ends, as failed.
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

// Whether a run stays open after the flow's end for run-to-here signals (the flow's script asks for it).
enum class AfterEnd {
    Close,
    StayOpen,
};

class FlowWalk {
public:
    FlowWalk(StandinState& state, NdjsonStream& stream, nlohmann::json const& request_body, AfterEnd after_end = AfterEnd::Close)
        : m_stream(stream)
        , m_body(request_body)
        , m_flow(request_body.at("flow"))
        , m_simulation(state, request_body)
        , m_after_end(after_end)
    {
        auto found_nodes = m_flow.find("nodes");
        if (found_nodes != m_flow.end() && found_nodes->is_array())
            m_nodes = &*found_nodes;
    }

    RunStatus run()
    {
        std::string const run_id = text_member(m_body, "run_id");
        if (!m_stream.emit({ { "type", "flow_start" }, { "run_id", run_id }, { "flow_id", text_member(m_flow, "id") } }))
            return end_status();
        if (!walk(0, {}))
            return end_status();
        RunStatus status = finish();
        if (m_after_end == AfterEnd::Close)
            return status;
        return stay_open(status);
    }

private:
    nlohmann::json const& nodes() const
    {
        static nlohmann::json const none = nlohmann::json::array();
        return m_nodes ? *m_nodes : none;
    }

    // Walks the steps from `start` to the flow's end, or through the step `stop_at` when one is named. False
    // when the stream ended first.
    bool walk(std::size_t start, std::string const& stop_at)
    {
        nlohmann::json const& nodes = this->nodes();
        std::size_t index = start;
        std::size_t walked = 0;
        for (; index < nodes.size() && walked < MAX_WALKED_NODES; ++walked) {
            nlohmann::json const& node = nodes[index];
            std::string const node_id = text_member(node, "id", "node_" + std::to_string(index));
            std::string const node_type = text_member(node, "type");
            if (!m_stream.emit({ { "type", "node_start" }, { "node_id", node_id }, { "node_type", node_type } }))
                return false;

            auto const started = std::chrono::steady_clock::now();
            std::optional<nlohmann::json> output;
            NodeOutcome outcome = run_node(node, node_id, node_type, output);
            if (outcome == NodeOutcome::Stopped || m_stream.stopped())
                return false;

            if (outcome == NodeOutcome::Failed) {
                nlohmann::json const params = object_member(node, "params");
                std::string const error = m_step_error.value_or(text_member(params, "error", "Node failed"));
                nlohmann::json event = { { "type", "node_error" }, { "node_id", node_id }, { "error", error } };
                if (auto code = m_step_error_code.value_or(text_member(params, "error_code")); !code.empty())
                    event["error_code"] = code;
                if (node_type == "standin_fail") {
                    for (auto const* member : { "host", "url", "group" }) {
                        if (auto value = text_member(params, member); !value.empty())
                            event[member] = value;
                    }
                }
                if (!m_stream.emit(event))
                    return false;
                if (auto handler = node_index_of(nodes, text_member(node, "on_error"))) {
                    index = *handler;
                    continue;
                }
                m_failure = error;
                return true;
            }

            auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            nlohmann::json done = { { "type", "node_done" }, { "node_id", node_id }, { "duration_ms", elapsed.count() } };
            if (output)
                done["output"] = *output;
            if (!m_stream.emit(done))
                return false;
            if (node_type == "return") {
                m_failure = m_returned_error;
                return true;
            }
            if (!stop_at.empty() && node_id == stop_at)
                return true;
            auto next = node_index_of(nodes, m_branch.value_or(text_member(node, "next")));
            index = next ? *next : index + 1;
        }
        // A flow still under way after its last allowed step did not finish: it fails.
        if (walked == MAX_WALKED_NODES && index < nodes.size())
            m_failure = "The flow was stopped after " + std::to_string(MAX_WALKED_NODES) + " steps without reaching its end";
        return true;
    }

    // After the flow's end the run waits for run-to-here: "run_from:A" walks again from the step A to the end,
    // "run_from:A:stop:B" from A through B, each ending as a whole run does. A stop ("close", "stop") or the
    // client leaving ends the run with the status of its last walk; a step the flow does not have is ignored.
    RunStatus stay_open(RunStatus status)
    {
        constexpr std::string_view RUN_FROM = "run_from:";
        constexpr std::string_view STOP_AT = ":stop:";
        while (status != RunStatus::Stopped) {
            std::string signal;
            auto const waited = m_stream.wait_for_prefix(std::chrono::hours(1), RUN_FROM, signal);
            if (waited == RunControl::WaitResult::Stopped)
                return m_stream.client_gone() ? RunStatus::Stopped : status;
            if (waited != RunControl::WaitResult::Signalled)
                continue;
            std::string_view keys = std::string_view(signal).substr(RUN_FROM.size());
            std::string_view stop_at;
            if (auto split = keys.find(STOP_AT); split != std::string_view::npos) {
                stop_at = keys.substr(split + STOP_AT.size());
                keys = keys.substr(0, split);
            }
            auto start = node_index_of(nodes(), std::string(keys));
            if (!start)
                continue;
            m_failure.reset();
            m_returned_error.reset();
            m_text.clear();
            m_output_sent = false;
            if (!walk(*start, std::string(stop_at)))
                return end_status();
            status = finish();
        }
        return status;
    }

private:
    NodeOutcome run_node(nlohmann::json const& node, std::string const& node_id, std::string const& node_type,
        std::optional<nlohmann::json>& output)
    {
        nlohmann::json const params = object_member(node, "params");
        m_step_error.reset();
        m_step_error_code.reset();
        m_branch.reset();
        if (BrowserSimulation::handles(node_type))
            return run_simulated(node, node_id, node_type, output);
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
        if (node_type == "standin_large_output") {
            auto const bytes = static_cast<std::size_t>(std::max(0LL, integer_member(params, "bytes", 0)));
            std::string text(bytes, 'x');
            m_output_sent = true;
            if (!m_stream.emit({ { "type", "flow_output" }, { "output", { { "response", text } } } }))
                return NodeOutcome::Stopped;
            output = nlohmann::json { { "text", std::move(text) } };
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

    NodeOutcome run_simulated(nlohmann::json const& node, std::string const& node_id, std::string const& node_type,
        std::optional<nlohmann::json>& output)
    {
        SimulatedStep step = m_simulation.run(m_stream, node, node_id, node_type);
        if (step.outcome == StepOutcome::Stopped)
            return NodeOutcome::Stopped;
        if (step.flow_output) {
            m_output_sent = true;
            if (!m_stream.emit({ { "type", "flow_output" }, { "output", *step.flow_output } }))
                return NodeOutcome::Stopped;
        }
        if (node_type == "return") {
            // A flow that returns an error ends with it; the node itself did its job.
            if (step.outcome == StepOutcome::Failed)
                m_returned_error = step.error.value_or("Flow returned an error");
            return NodeOutcome::Done;
        }
        if (step.outcome == StepOutcome::Failed) {
            m_step_error = step.error;
            m_step_error_code = step.error_code;
            return NodeOutcome::Failed;
        }
        if (auto text = step.output.value_or(nlohmann::json()); !text.is_null())
            output = std::move(text);
        m_branch = step.next_node;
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
            // A stop asked through a signal winds the run down with a last event the client can show, marked as
            // the stop it is, so that no client takes it for a failure.
            m_stream.emit_unconditionally({ { "type", "flow_done" }, { "success", false }, { "error", "Stopped by user" }, { "stopped", true } });
            return RunStatus::Stopped;
        }
        return m_failure ? RunStatus::Error : RunStatus::Done;
    }

    NdjsonStream& m_stream;
    nlohmann::json const& m_body;
    nlohmann::json const& m_flow;
    nlohmann::json const* m_nodes { nullptr };
    BrowserSimulation m_simulation;
    AfterEnd m_after_end;
    std::string m_text;
    bool m_output_sent { false };
    std::optional<std::string> m_failure;
    // What the last simulated node reported: its error, and the branch it chose.
    std::optional<std::string> m_step_error;
    std::optional<std::string> m_step_error_code;
    std::optional<std::string> m_branch;
    std::optional<std::string> m_returned_error;
};

void handle_run(StandinState& state, httplib::Request const& request, httplib::Response& response)
{
    auto body = read_json_object(request, response);
    if (!body)
        return;
    start_flow_run(state, std::move(*body), response);
}

}

namespace {

// A run that passed its checks and is registered.
struct PreparedRun {
    std::string run_id;
    std::string flow_id;
    StreamScript script;
    std::shared_ptr<RunControl> control;
};

// Checks a run request and registers the run; on a refusal the response holds it and nothing is answered.
std::optional<PreparedRun> prepare_run(StandinState& state, nlohmann::json const& body, httplib::Response& response)
{
    auto flow = body.find("flow");
    if (flow == body.end() || !flow->is_object()) {
        reply_json(response, 422, { { "detail", "Field `flow` must be an object" } });
        return std::nullopt;
    }
    auto run_id_member = body.find("run_id");
    if (run_id_member == body.end() || !run_id_member->is_string() || run_id_member->get<std::string>().empty()) {
        reply_json(response, 422, { { "detail", "Field `run_id` must be a non-empty text" } });
        return std::nullopt;
    }
    std::string const run_id = run_id_member->get<std::string>();
    std::string const flow_id = text_member(*flow, "id");

    StreamScript script = script_from_json(object_member(*flow, "__standin"));
    if (script.delay.count() > 0)
        state.shutdown_control().wait(script.delay);
    if (auto refusal = refusal_of(script, flow_id)) {
        reply_refusal(response, *refusal);
        return std::nullopt;
    }
    // The worker itself refuses flows the user has not approved, whoever asks for the run.
    if (auto refusal = review_refusal(state.config(), flow_id)) {
        reply_refusal(response, *refusal);
        return std::nullopt;
    }

    auto control = state.begin_run(run_id, flow_id, text_member(body, "source"));
    if (!control) {
        reply_json(response, 409, { { "detail", "Run is already active: " + run_id } });
        return std::nullopt;
    }
    state.history().begin(run_id, body);
    return PreparedRun { .run_id = run_id, .flow_id = flow_id, .script = std::move(script), .control = std::move(control) };
}

char const* history_status(RunStatus status)
{
    switch (status) {
    case RunStatus::Running:
        return "running";
    case RunStatus::Done:
        return "done";
    case RunStatus::Error:
        return "error";
    case RunStatus::Stopped:
        return "cancelled";
    }
    return "error";
}

// Records the end of a run, and tells the interface when an approved flow has run for the first time, so the
// application can stop showing that run's browser window.
void end_run(StandinState& state, PreparedRun const& run, RunStatus status)
{
    state.finish_run(run.run_id, status);
    state.history().finish(run.run_id, history_status(status));
    if (status != RunStatus::Done || run.flow_id.empty())
        return;
    auto trust = read_trust_record(state.config(), run.flow_id);
    if (trust && trust->state == "approved" && !trust->first_run_done)
        state.history().broadcast({ { "type", "flow_first_run_done" }, { "flow_id", run.flow_id } });
}

}

void start_flow_run(StandinState& state, nlohmann::json run_body, httplib::Response& response)
{
    auto prepared = prepare_run(state, run_body, response);
    if (!prepared)
        return;
    auto shared_run = std::make_shared<PreparedRun>(std::move(*prepared));
    auto shared_body = std::make_shared<nlohmann::json>(std::move(run_body));
    auto status = std::make_shared<RunStatus>(RunStatus::Stopped);
    reply_ndjson(
        response, shared_run->script, shared_run->control,
        [&state, shared_run, shared_body, status](NdjsonStream& stream) {
            stream.set_observer([&state, shared_run](nlohmann::json const& event) { state.history().record_event(shared_run->run_id, event); });
            *status = FlowWalk(state, stream, *shared_body, shared_run->script.stay_open ? AfterEnd::StayOpen : AfterEnd::Close).run();
        },
        [&state, shared_run, status](NdjsonStream const* stream) {
            end_run(state, *shared_run, stream ? *status : RunStatus::Stopped);
        });
}

std::optional<RunEnd> run_flow_to_end(StandinState& state, nlohmann::json run_body, httplib::Response& response)
{
    auto prepared = prepare_run(state, run_body, response);
    if (!prepared)
        return std::nullopt;
    // Nobody reads the events as they come: they only go to the history, and the output to the reply.
    httplib::DataSink sink;
    sink.write = [](char const*, std::size_t) { return true; };
    sink.is_writable = [] { return true; };
    sink.done = [] {};
    NdjsonStream stream(sink, prepared->script, prepared->control);
    nlohmann::json output = nlohmann::json::object();
    std::optional<std::string> error;
    stream.set_observer([&](nlohmann::json const& event) {
        state.history().record_event(prepared->run_id, event);
        auto const type = text_member(event, "type");
        if (type == "flow_output" && event.contains("output"))
            output = event["output"];
        else if (type == "error" || (type == "flow_done" && event.value("success", true) == false))
            error = text_member(event, "error", "Flow failed");
    });
    RunStatus const status = FlowWalk(state, stream, run_body).run();
    end_run(state, *prepared, status);
    bool const ok = status == RunStatus::Done;
    if (!ok && !error)
        error = status == RunStatus::Stopped ? "Stopped by user" : "Flow failed";
    return RunEnd { .run_id = prepared->run_id, .ok = ok, .error = ok ? std::nullopt : error, .output = std::move(output) };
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
