// Runs of stored flows, as the task queue asks for them.
//
//   POST /runner/run-flow/{flowId}    {run_id, source, vars, profile_* ...} -> the same newline-delimited JSON
//                                     run events as POST /runner/run, for the flow file "{flowId}.json" of
//                                     the flows folder (QUORVEX_FLOWS_DIR); 400 text for an id that is not
//                                     ASCII letters, digits, "-" and "_", 404 text for a missing file, 422
//                                     text for a file that is not a JSON object
//
// The flow's nodes and its "__standin" object script the run exactly as for /runner/run; a "standin_echo"
// node shows the request body as the run's output.

#include <fstream>
#include <sstream>
#include <string>

#include "http_replies.h"
#include "routes.h"

namespace standin {

namespace {

bool is_flow_id(std::string const& id)
{
    if (id.empty())
        return false;
    for (char const character : id) {
        bool const allowed = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
            || (character >= '0' && character <= '9') || character == '-' || character == '_';
        if (!allowed)
            return false;
    }
    return true;
}

void handle_run_flow(StandinState& state, httplib::Request const& request, httplib::Response& response)
{
    std::string const flow_id = request.matches[1];
    if (!is_flow_id(flow_id)) {
        reply_text(response, 400, "Invalid flow id: " + flow_id);
        return;
    }
    auto body = read_json_object(request, response);
    if (!body)
        return;

    std::ifstream file(state.config().flows_dir / (flow_id + ".json"), std::ios::binary);
    if (!file) {
        reply_text(response, 404, "Flow not found: " + flow_id);
        return;
    }
    std::ostringstream text;
    text << file.rdbuf();
    nlohmann::json flow = nlohmann::json::parse(text.str(), nullptr, false);
    if (flow.is_discarded() || !flow.is_object()) {
        reply_text(response, 422, "Flow file is not a JSON object: " + flow_id);
        return;
    }
    if (!flow.contains("id"))
        flow["id"] = flow_id;
    (*body)["flow"] = std::move(flow);
    start_flow_run(state, std::move(*body), response);
}

}

void register_run_flow_routes(httplib::Server& server, StandinState& state)
{
    server.Post(R"(/runner/run-flow/([^/]+))", [&state](httplib::Request const& request, httplib::Response& response) {
        handle_run_flow(state, request, response);
    });
}

}
