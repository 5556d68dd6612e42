/*
 * Turns a constant table of REST routes into a list of endpoint records. The table holds views of
 * string literals, and rest_api_endpoint_docs walks it from top to bottom, puts the common base
 * before each route and copies the texts into strings. The OpenAPI sections are written separately
 * and neither side reads the other, so a route that changes has to be changed in both places.
 * There is no shared mutable state.
 */
#include "api_doc/rest_endpoint_docs.h"

#include <iterator>
#include <string>

namespace zolta::helpers {

namespace {

// Every documented route lives under this base; the rows below hold only the route's own part.
constexpr std::string_view API_BASE = "/api/v1";

// One row of the table. Its members are views so that the whole table can be a compile-time
// constant; the literals behind them last for the whole run.
struct EndpointRow {
    // Written in capitals, unlike the lower-case method names that the OpenAPI sections pass to
    // add_operation.
    std::string_view method;
    // Has to begin with a slash, because it is appended to API_BASE as it is and the base does not
    // end with one. Parameters stay in braces, as in /queue/tasks/{id}, and are never filled in.
    std::string_view route;
    // A short title for the endpoint, kept apart from the longer text that follows.
    std::string_view summary;
    // Free text copied unchanged into the record. Since nothing checks it against the behaviour of
    // the route, it has to be updated by hand when that behaviour changes.
    std::string_view description;
};

// Clients show the list in this order, so it is kept as written rather than sorted by path or method.
constexpr EndpointRow ENDPOINT_ROWS[] = {
    { "GET", "/health", "REST API health",
        "Check whether the embedded REST API is online." },
    { "GET", "/profiles", "List profiles",
        "Return all browser profiles stored by Quorvex." },
    { "POST", "/profiles", "Create profile",
        "Create a new profile with optional proxy and generated fingerprint." },
    { "POST", "/profiles/{id}/open-browser", "Open browser",
        "Launch a visible Camoufox browser session for a profile." },
    { "POST", "/profiles/{id}/close-browser", "Close browser",
        "Close the browser session previously opened for a profile." },
    { "GET", "/queue/snapshot", "Queue snapshot",
        "Return queue items, the currently running task, and profiles that already have an open browser." },
    { "GET", "/queue/tasks", "List queue tasks",
        "Return all queue manager tasks in current priority order." },
    { "POST", "/queue/tasks", "Add queue task",
        "Create a queue task with one or many profile ids for the embedded scheduler." },
    { "GET", "/queue/tasks/{id}", "Queue task detail",
        "Return a single queue task record with runtime logs and result." },
    { "PUT", "/queue/tasks/{id}", "Edit queue task",
        "Update a queued task. Running tasks stay locked and cannot be edited." },
    { "DELETE", "/queue/tasks/{id}", "Delete queue task",
        "Delete a queued task after client-side confirmation." },
    { "POST", "/queue/tasks/{id}/reorder", "Reorder queue task",
        "Move a task to a specific index to override FIFO priority." },
    { "POST", "/queue/tasks/{id}/stop", "Stop queue task",
        "Stop a queued or running queue-manager task." },
    { "POST", "/queue/tasks/{id}/retry", "Retry queue task",
        "Create a new queued task from a failed or stopped task while preserving the old task history." },
    { "POST", "/queue/tasks/{id}/retry-failed", "Retry failed batch items",
        "Create a new queued task containing only failed batch prompts from an earlier queue task." },
    { "GET", "/workflows", "List workflows",
        "Return built-in and custom workflows." },
    { "GET", "/workflows/{id}", "Workflow detail",
        "Return workflow definition by id." },
    { "POST", "/workflows", "Add workflow",
        "Create a new custom browser workflow or update an existing editable workflow." },
    { "POST", "/workflows/{id}/run-sync", "Run workflow immediately",
        "Run the workflow now and wait until the final result is returned." },
    { "POST", "/workflows/{id}/queue", "Queue workflow",
        "Push a workflow run into the embedded FIFO queue for background execution." },
    { "GET", "/workflow-runs", "List workflow runs",
        "Return queued, running, completed, failed, and stopped runs tracked by the REST API." },
    { "GET", "/workflow-runs/{runId}", "Workflow run detail",
        "Return status and result for a queued or sync workflow run." },
    { "POST", "/workflow-runs/{runId}/stop", "Stop workflow",
        "Stop a queued run immediately, or signal the active worker run to stop." },
    { "GET", "/flows", "List flows",
        "List all available flow-based workflow files with their input schemas." },
    { "GET", "/flows/{id}", "Get flow",
        "Get the full JSON definition of a flow by its ID." },
    { "POST", "/flows/{id}/run", "Run flow",
        "Execute a flow synchronously with provided inputs. Returns output when complete." },
    { "POST", "/flows/{id}/queue", "Queue flow async",
        "Execute a flow asynchronously. Returns job_id immediately for polling." },
    { "GET", "/flow-jobs", "List flow jobs",
        "List all async flow job records." },
    { "GET", "/flow-jobs/{id}", "Get flow job",
        "Poll status and output of an async flow job." },
    { "GET", "/files", "Serve output file",
        "Serve a local output file (image/video) by absolute path. Path must be within the allowed downloads "
        "directory." },
};

}

// Builds the list anew on each call, so a caller owns its copy and may change it without affecting
// others.
std::vector<RestApiEndpointDoc> rest_api_endpoint_docs()
{
    std::vector<RestApiEndpointDoc> endpoints;
    // The size comes from the table itself, so adding a row needs no other change, and the vector
    // never has to grow inside the loop.
    endpoints.reserve(std::size(ENDPOINT_ROWS));
    for (auto const& row : ENDPOINT_ROWS) {
        // The conversion from a view to a string is explicit and makes a fresh buffer for each
        // row. For the first row, "/api/v1" followed by "/health" gives "/api/v1/health".
        std::string path(API_BASE);
        path += row.route;
        // Designated initializers must follow the order in which the record declares its members,
        // so reordering those members means reordering these lines. The path is moved because the
        // local string is not used again, while the other texts are copied out of the table.
        endpoints.push_back(RestApiEndpointDoc {
            .method = std::string(row.method),
            .path = std::move(path),
            .summary = std::string(row.summary),
            .description = std::string(row.description),
        });
    }
    // The rows were appended one after another, so the list has the table's order, which clients
    // rely on.
    return endpoints;
}

}
