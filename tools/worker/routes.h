#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "standin_state.h"

namespace standin {

// One registration function per route family; main() calls each once. New families add a file and a line
// here. The access check needs the port the stand-in listens on, so main() installs it once bound.
void install_access_check(httplib::Server& server, StandinState& state, std::uint16_t port);
void register_status_routes(httplib::Server& server, StandinState& state);
void register_runner_routes(httplib::Server& server, StandinState& state);
void register_workflow_routes(httplib::Server& server, StandinState& state);
void register_flow_check_routes(httplib::Server& server, StandinState& state);
void register_browser_routes(httplib::Server& server, StandinState& state);
void register_run_flow_routes(httplib::Server& server, StandinState& state);

void register_flow_save_routes(httplib::Server& server, StandinState& state);
void register_usage_routes(httplib::Server& server, StandinState& state);
void register_engine_routes(httplib::Server& server, StandinState& state);
void register_relay_routes(httplib::Server& server, StandinState& state);

// The worker's warnings about a flow document, each {"code", "message", "hint", "node_id"}: one per node
// whose type is not in the node-type catalogue. A document that is not a valid flow has none.
nlohmann::json flow_warnings(nlohmann::json const& flow);

// Runs the flow document in `run_body["flow"]` as POST /runner/run does, answering its event stream.
void start_flow_run(StandinState& state, nlohmann::json run_body, httplib::Response& response);

// How a run that was carried out to its end ended.
struct RunEnd {
    std::string run_id;
    bool ok { false };
    std::optional<std::string> error;
    nlohmann::json output = nlohmann::json::object();
};

// Runs it the same way to its end, for a reply of its own; nothing when the run was refused, the refusal then
// being answered on `response`.
std::optional<RunEnd> run_flow_to_end(StandinState& state, nlohmann::json run_body, httplib::Response& response);

// The run history's routes, the live stream of execution events, and the routes of the interface's
// direct calls (reviews, covers, folders, proxies, engines, agent-request outcomes).
void register_execution_routes(httplib::Server& server, StandinState& state);
void register_interface_routes(httplib::Server& server, StandinState& state);

// The page of the run history that GET /runner/executions asks for with its query.
nlohmann::json execution_list(StandinState& state, httplib::Request const& request);

}
