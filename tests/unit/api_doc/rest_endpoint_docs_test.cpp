/*
 * Checks the list returned by `rest_api_endpoint_docs` from several sides. One test compares it
 * entry by entry with the `ENDPOINTS` table, others check properties that each entry must have and
 * the JSON text of one entry. The last test reduces both the list and the OpenAPI document to
 * "METHOD path" keys and pins the differences in both directions. Each test fetches the list anew
 * and shares only constant data, so the tests can run in any order. A change to the endpoints
 * usually touches several expectations here: the table, the counts per method and the coverage
 * sets.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api_doc/openapi_document.h"
#include "api_doc/rest_endpoint_docs.h"
#include "json/record.h"
#include "unit/api_doc/openapi_walk.h"

using zolta::helpers::rest_api_endpoint_docs;

namespace {

// Holds no description: the order test compares only the first and last descriptions in full, and
// the others are checked for their form.
struct EndpointCase {
    char const* method;
    char const* path;
    char const* summary;
};

// Order matters, since entries are compared by index: one inserted in the middle shifts all that
// follow it.
EndpointCase const ENDPOINTS[] = {
    { "GET", "/api/v1/health", "REST API health" },
    { "GET", "/api/v1/profiles", "List profiles" },
    { "POST", "/api/v1/profiles", "Create profile" },
    { "POST", "/api/v1/profiles/{id}/open-browser", "Open browser" },
    { "POST", "/api/v1/profiles/{id}/close-browser", "Close browser" },
    { "GET", "/api/v1/queue/snapshot", "Queue snapshot" },
    { "GET", "/api/v1/queue/tasks", "List queue tasks" },
    { "POST", "/api/v1/queue/tasks", "Add queue task" },
    { "GET", "/api/v1/queue/tasks/{id}", "Queue task detail" },
    { "PUT", "/api/v1/queue/tasks/{id}", "Edit queue task" },
    { "DELETE", "/api/v1/queue/tasks/{id}", "Delete queue task" },
    { "POST", "/api/v1/queue/tasks/{id}/reorder", "Reorder queue task" },
    { "POST", "/api/v1/queue/tasks/{id}/stop", "Stop queue task" },
    { "POST", "/api/v1/queue/tasks/{id}/retry", "Retry queue task" },
    { "POST", "/api/v1/queue/tasks/{id}/retry-failed", "Retry failed batch items" },
    { "GET", "/api/v1/workflows", "List workflows" },
    { "GET", "/api/v1/workflows/{id}", "Workflow detail" },
    { "POST", "/api/v1/workflows", "Add workflow" },
    { "POST", "/api/v1/workflows/{id}/run-sync", "Run workflow immediately" },
    { "POST", "/api/v1/workflows/{id}/queue", "Queue workflow" },
    { "GET", "/api/v1/workflow-runs", "List workflow runs" },
    { "GET", "/api/v1/workflow-runs/{runId}", "Workflow run detail" },
    { "POST", "/api/v1/workflow-runs/{runId}/stop", "Stop workflow" },
    { "GET", "/api/v1/flows", "List flows" },
    { "GET", "/api/v1/flows/{id}", "Get flow" },
    { "POST", "/api/v1/flows/{id}/run", "Run flow" },
    { "POST", "/api/v1/flows/{id}/queue", "Queue flow async" },
    { "GET", "/api/v1/flow-jobs", "List flow jobs" },
    { "GET", "/api/v1/flow-jobs/{id}", "Get flow job" },
    { "GET", "/api/v1/files", "Serve output file" },
};

// Makes keys from both sources comparable: OpenAPI names its operations in lower case, so "get"
// with "/api/v1/flows" becomes "GET /api/v1/flows". The path is kept as it is, so a parameter
// spelled `{id}` on one side and `{runId}` on the other counts as two routes.
std::string route_key(std::string method, std::string const& path)
{
    // `std::toupper` is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (auto& character : method)
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    return method + " " + path;
}

}

TEST(RestEndpointDocs, ListsTheEndpointsInTheirFixedOrder)
{
    auto endpoints = rest_api_endpoint_docs();
    // Must stop the test on a mismatch: the loop indexes the table by the list's size, and
    // `front()` and `back()` below need a list that is not empty.
    ASSERT_EQ(endpoints.size(), std::size(ENDPOINTS));
    for (std::size_t index = 0; index < endpoints.size(); ++index) {
        SCOPED_TRACE(index + 1);
        EXPECT_EQ(endpoints[index].method, ENDPOINTS[index].method);
        EXPECT_EQ(endpoints[index].path, ENDPOINTS[index].path);
        EXPECT_EQ(endpoints[index].summary, ENDPOINTS[index].summary);
    }
    EXPECT_EQ(endpoints.front().description, "Check whether the embedded REST API is online.");
    EXPECT_EQ(endpoints.back().description,
        "Serve a local output file (image/video) by absolute path. Path must be within the allowed downloads "
        "directory.");
    // A second call must give an equal list, so reading it once does not change what the next
    // caller sees.
    EXPECT_EQ(rest_api_endpoint_docs(), endpoints);
}

TEST(RestEndpointDocs, EntriesAreDistinctRelativeAndPlainText)
{
    std::set<std::string> routes;
    std::map<std::string, int> methods;
    for (auto const& endpoint : rest_api_endpoint_docs()) {
        SCOPED_TRACE(endpoint.method + " " + endpoint.path);
        // `insert` reports false for a key already present. The key includes the method, so GET
        // and POST on "/api/v1/profiles" are two routes, while a repeated pair fails.
        EXPECT_TRUE(routes.insert(endpoint.method + " " + endpoint.path).second);
        ++methods[endpoint.method];
        EXPECT_TRUE(endpoint.path.starts_with("/api/v1/"));
        EXPECT_FALSE(endpoint.summary.empty());
        // One sentence of plain ASCII that needs no escaping in JSON.
        EXPECT_TRUE(endpoint.description.ends_with('.'));
        for (auto const& text : { endpoint.path, endpoint.summary, endpoint.description }) {
            // Taken as unsigned char, a byte of a UTF-8 sequence such as 0xC3 is 195 and fails the
            // upper bound.
            for (unsigned char character : text)
                EXPECT_TRUE(character >= 0x20 && character < 0x7f && character != '"' && character != '\\') << text;
        }
    }
    // Methods are counted as spelled, so a "get" would show up as a key of its own. The counts add
    // up to the 30 entries of the table.
    EXPECT_EQ(methods, (std::map<std::string, int> { { "DELETE", 1 }, { "GET", 14 }, { "POST", 14 }, { "PUT", 1 } }));
}

TEST(RestEndpointDocs, JsonFormKeepsDeclaredMemberOrder)
{
    auto endpoints = rest_api_endpoint_docs();
    // Compared as text because member order is the point: parsed JSON objects would be equal in
    // any order, and sorted names would put "description" first.
    EXPECT_EQ(zolta::json::to_json_text(endpoints.front()),
        R"({"method":"GET","path":"/api/v1/health","summary":"REST API health",)"
        R"("description":"Check whether the embedded REST API is online."})");
}

TEST(RestEndpointDocs, CoverageAgainstTheOpenApiDocument)
{
    auto document = zolta::rest_api::build_openapi_spec("", false);
    std::set<std::string> documented;
    for (auto const& entry : openapi_tests::all_operations(document))
        documented.insert(route_key(entry.method, entry.path));

    std::set<std::string> listed;
    std::set<std::string> listed_only;
    for (auto const& endpoint : rest_api_endpoint_docs()) {
        auto key = route_key(endpoint.method, endpoint.path);
        listed.insert(key);
        // Looks up the normalised key, so a route is missing only when its method or path really
        // differs.
        if (!documented.contains(key))
            listed_only.insert(key);
    }
    std::set<std::string> documented_only;
    for (auto const& key : documented) {
        if (!listed.contains(key))
            documented_only.insert(key);
    }

    // The list names the health route under the API base and the workflow routes, which the document leaves
    // out; the document describes routes outside the base and a few editing routes, which the list leaves out.
    EXPECT_EQ(listed_only,
        (std::set<std::string> { "GET /api/v1/health", "GET /api/v1/workflows", "GET /api/v1/workflows/{id}",
            "POST /api/v1/workflows", "POST /api/v1/workflows/{id}/run-sync", "POST /api/v1/workflows/{id}/queue",
            "GET /api/v1/workflow-runs", "GET /api/v1/workflow-runs/{runId}",
            "POST /api/v1/workflow-runs/{runId}/stop" }));
    // Together with the set above this pins both directions: a route added to only one source
    // fails one of the two comparisons.
    EXPECT_EQ(documented_only,
        (std::set<std::string> { "GET /api/health", "POST /upload", "POST /run/{flowId}", "GET /run/{flowId}",
            "GET /v1/models", "POST /v1/chat/completions", "POST /v1/images/generations", "PUT /api/v1/profiles/{id}",
            "POST /api/v1/profiles/{id}/force-release", "POST /api/v1/flows", "PUT /api/v1/flows/{id}",
            "DELETE /api/v1/flows/{id}", "POST /api/v1/flows/{id}/stream" }));
    // The routes found in both: 30 distinct keys less the 9 only listed leaves 21.
    EXPECT_EQ(listed.size() - listed_only.size(), 21u);
}
