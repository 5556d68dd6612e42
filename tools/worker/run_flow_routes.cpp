// Runs of stored flows, as the task queue and the onboarding's sample run ask for them.
//
//   POST /runner/run-flow/{flowId}        {run_id, source, vars, profile_* ...} -> the same newline-delimited
//                                         JSON run events as POST /runner/run, for the flow file
//                                         "{flowId}.json" of the flows folder (QUORVEX_FLOWS_DIR), else of the
//                                         built-in flows folder beside the stand-in's program; 400 text for an
//                                         id that is not ASCII letters, digits, "-" and "_", 404 text for a
//                                         missing file, 422 text for a file that is not a JSON object
//   POST /runner/run-flow/{flowId}/sync   {profile_id, vars, headless[, run_id, source]} -> one reply {"ok",
//                                         "error", "output"} once the run has ended: ok when the flow
//                                         finished, else the error it ended with; output is what the flow
//                                         returned ({} when nothing). The run id defaults to
//                                         "sync_{flowId}_{n}" and the source to "canvas". Refusals as above,
//                                         and a flow the user has not approved gets the review refusal
//
// The flow's nodes and its "__standin" object script the run exactly as for /runner/run; a "standin_echo"
// node shows the request body as the run's output. Every run is recorded in the run history.

#include <string>

#include "flow_documents.h"
#include "http_replies.h"
#include "routes.h"

namespace standin {

namespace {

enum class RunReply {
    Stream,
    WhenDone,
};

void handle_run_flow(StandinState& state, httplib::Request const& request, httplib::Response& response, RunReply reply)
{
    std::string const flow_id = request.matches[1];
    if (!is_flow_id(flow_id)) {
        reply_text(response, 400, "Invalid flow id: " + flow_id);
        return;
    }
    auto body = read_json_object(request, response);
    if (!body)
        return;

    if (!flow_file_path(state.config(), flow_id)) {
        reply_text(response, 404, "Flow not found: " + flow_id);
        return;
    }
    auto flow = load_flow_document(state.config(), flow_id);
    if (!flow || !flow->is_object()) {
        reply_text(response, 422, "Flow file is not a JSON object: " + flow_id);
        return;
    }
    if (!flow->contains("id"))
        (*flow)["id"] = flow_id;
    (*body)["flow"] = std::move(*flow);
    if (reply == RunReply::Stream) {
        start_flow_run(state, std::move(*body), response);
        return;
    }
    if (!body->contains("run_id") || !(*body)["run_id"].is_string())
        (*body)["run_id"] = state.next_id("sync_" + flow_id);
    if (!body->contains("source") || !(*body)["source"].is_string())
        (*body)["source"] = "canvas";
    if (auto ended = run_flow_to_end(state, std::move(*body), response)) {
        reply_json(response, 200,
            { { "ok", ended->ok }, { "error", ended->error ? nlohmann::json(*ended->error) : nlohmann::json(nullptr) },
                { "output", ended->output } });
    }
}

}

void register_run_flow_routes(httplib::Server& server, StandinState& state)
{
    server.Post(R"(/runner/run-flow/([^/]+))", [&state](httplib::Request const& request, httplib::Response& response) {
        handle_run_flow(state, request, response, RunReply::Stream);
    });
    server.Post(R"(/runner/run-flow/([^/]+)/sync)", [&state](httplib::Request const& request, httplib::Response& response) {
        handle_run_flow(state, request, response, RunReply::WhenDone);
    });
}

}
