// The REST workflow-run routes: list and read the runs recorded by the workflow routes, and stop one. A stop
// of a run that already ended answers the run unchanged.

#include "json/strict_json.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "rest_api/route_table.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

using net::HttpRequest;
using net::HttpResponse;

namespace {

HttpResponse rest_list_workflow_runs(RestContext& context, HttpRequest const&)
{
    auto runs = context.api->list_runs();
    if (!runs)
        return rest_error_from_message(runs.error());
    return json_reply(200, json::to_json_text(*runs));
}

HttpResponse rest_get_workflow_run(RestContext& context, HttpRequest const& request)
{
    auto run = context.api->get_run(std::string(request.path_param("run_id")));
    if (!run)
        return rest_error_from_message(run.error());
    return json_reply(200, json::to_json_text(*run));
}

// A body sent with the stop is not read.
HttpResponse rest_stop_workflow_run(RestContext& context, HttpRequest const& request)
{
    auto run = context.api->stop_run(std::string(request.path_param("run_id")), *context.state);
    if (!run)
        return rest_error_from_message(run.error());
    return json_reply(200, json::to_json_text(*run));
}

}

void add_workflow_run_routes(RouteTable& table)
{
    table.add("GET", "/api/v1/workflow-runs", KeyCheck::Required, rest_list_workflow_runs);
    table.add("GET", "/api/v1/workflow-runs/:run_id", KeyCheck::Required, rest_get_workflow_run);
    table.add("POST", "/api/v1/workflow-runs/:run_id/stop", KeyCheck::Required, rest_stop_workflow_run);
}

}
