#pragma once

#include <httplib.h>

#include "standin_state.h"

namespace standin {

// One registration function per route family; main() calls each once. New families add a file and a line
// here.
void install_access_check(httplib::Server& server, StandinState& state);
void register_status_routes(httplib::Server& server, StandinState& state);
void register_runner_routes(httplib::Server& server, StandinState& state);
void register_workflow_routes(httplib::Server& server, StandinState& state);
void register_flow_check_routes(httplib::Server& server, StandinState& state);
void register_browser_routes(httplib::Server& server, StandinState& state);

}
