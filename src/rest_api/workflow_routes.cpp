// The image-generation workflow routes: list, read and save the workflow definitions of the settings file, and
// ask for a run synchronously or through the REST run queue. Runs are recorded in the REST workflow-run
// registry but not executed in this version: a synchronous run answers already failed, and a queued one fails
// as soon as the run coordinator takes it.

#include "flows/workflow_commands.h"
#include "json/strict_json.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "rest_api/route_table.h"
#include "rest_api/state_route_support.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

using net::HttpRequest;
using net::HttpResponse;

namespace {

constexpr std::string_view REST_SYNC_WORKFLOW_UNSUPPORTED = "REST sync workflow not yet supported in V2 mode.";

// Every run request records one prompt, whatever the body holds: the count only describes the request.
constexpr std::uint64_t REST_WORKFLOW_RUN_PROMPT_COUNT = 1;

HttpResponse rest_list_workflows(RestContext& context, HttpRequest const&)
{
    auto workflows = context.state->list_workflows();
    if (!workflows)
        return rest_error_from_message(workflows.error());
    return json_reply(200, json::to_json_text(*workflows));
}

HttpResponse rest_save_workflow(RestContext& context, HttpRequest const& request)
{
    auto save = read_record_body<SaveWorkflowRequest>(request);
    if (!save)
        return std::move(save).error();
    auto saved = flows::save_workflow_internal(*save, *context.state);
    if (!saved) {
        // Too large to be exported and imported again: the client's document, not a fault of the server.
        if (saved.error().starts_with(flows::WORKFLOW_TOO_LARGE))
            return rest_error(413, saved.error());
        return rest_error_from_message(saved.error());
    }
    return json_reply(200, json::to_json_text(*saved));
}

HttpResponse rest_get_workflow(RestContext& context, HttpRequest const& request)
{
    auto workflow = flows::get_workflow_detail_internal(request.path_param("id"), *context.state);
    if (!workflow)
        return rest_error_from_message(workflow.error());
    return json_reply(200, json::to_json_text(*workflow));
}

// The run request of the body, for the workflow the path names. Only an existing workflow gets a run (and uses
// up a sequence number); whether it is enabled plays no part.
std::expected<RestWorkflowRunRequest, HttpResponse> read_run_request(RestContext& context, HttpRequest const& request)
{
    auto run_request = read_record_body<RestWorkflowRunRequest>(request);
    if (!run_request)
        return run_request;
    if (auto workflow = flows::get_workflow_detail_internal(std::string(request.path_param("id")), *context.state); !workflow)
        return std::unexpected(rest_error_from_message(workflow.error()));
    return run_request;
}

HttpResponse rest_run_workflow_sync(RestContext& context, HttpRequest const& request)
{
    auto run_request = read_run_request(context, request);
    if (!run_request)
        return std::move(run_request).error();
    std::string const workflow_id(request.path_param("id"));

    auto& api = *context.api;
    auto run_id = api.insert_sync_run(workflow_id, run_request->profile_id, REST_WORKFLOW_RUN_PROMPT_COUNT);
    if (!run_id)
        return rest_error_from_message(run_id.error());
    (void)api.fail_run(*run_id, std::string(REST_SYNC_WORKFLOW_UNSUPPORTED));
    auto record = api.get_run(*run_id);
    if (!record)
        return rest_error_from_message(record.error());
    return json_reply(200, json::to_json_text(*record));
}

HttpResponse rest_queue_workflow(RestContext& context, HttpRequest const& request)
{
    auto run_request = read_run_request(context, request);
    if (!run_request)
        return std::move(run_request).error();
    std::string const workflow_id(request.path_param("id"));

    auto record = context.api->enqueue_run(workflow_id, run_request->profile_id, REST_WORKFLOW_RUN_PROMPT_COUNT);
    if (!record)
        return rest_error_from_message(record.error());
    return json_reply(202, json::to_json_text(*record));
}

}

void add_workflow_routes(RouteTable& table)
{
    table.add("GET", "/api/v1/workflows", KeyCheck::Required, rest_list_workflows);
    table.add("POST", "/api/v1/workflows", KeyCheck::Required, rest_save_workflow);
    table.add("GET", "/api/v1/workflows/:id", KeyCheck::Required, rest_get_workflow);
    table.add("POST", "/api/v1/workflows/:id/run-sync", KeyCheck::Required, rest_run_workflow_sync);
    table.add("POST", "/api/v1/workflows/:id/queue", KeyCheck::Required, rest_queue_workflow);
}

}
