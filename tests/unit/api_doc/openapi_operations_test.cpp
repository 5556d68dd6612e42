/*
 * Compares each operation of the generated OpenAPI document with a hand-written table, then checks
 * the details that the table cannot express. The describe helpers turn an operation's parameters,
 * request body and responses into short texts, and describe_content is shared by the last two of
 * them. The main test walks the table and the document side by side by index, so both have to be
 * in served order. The later tests look at raw JSON for operation ids, descriptions, examples,
 * formats and extra parameter members, which the short texts leave out.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api_doc/openapi_document.h"
#include "unit/api_doc/openapi_walk.h"

using namespace openapi_tests;

namespace {

// One operation as the section tables give it. Parameters as name@location; the request body as its schema
// (prefixed by the media type when that is not JSON) and " required" when the body is; responses as code,
// quoted description and, when the response has content, its schema.
struct OperationCase {
    char const* path;
    char const* method;
    char const* operation_id;
    char const* summary;
    char const* tag;
    // Several parameters would be separated by a space; an empty text means that the operation
    // takes none.
    char const* parameters;
    // An empty text means no body at all, while a schema without the suffix means a body that may
    // be omitted, as for SimpleRunRequest.
    char const* request_body;
    // Entries are separated by "; ". A response without content ends after its quoted description,
    // so `200 "OK"` says that no schema is documented.
    char const* responses;
};

// In served order: paths in ascending byte order, then methods in ascending byte order.
OperationCase const OPERATIONS[] = {
    { "/api/health", "get", "getHealth", "Health check", "System", "", "",
        R"(200 "OK" {message:string ok:boolean})" },
    { "/api/v1/files", "get", "serveFile", "Serve a local file", "Files", "path@query", "",
        R"(200 "File content"; 403 "Path not allowed"; 404 "Not found")" },
    { "/api/v1/flow-jobs", "get", "listFlowJobs", "List flow jobs", "Flows", "", "",
        R"(200 "OK" [FlowJobRecord])" },
    { "/api/v1/flow-jobs/{id}", "get", "getFlowJob", "Get flow job status", "Flows", "id@path", "",
        R"(200 "Job record" FlowJobRecord; 404 "Not found")" },
    { "/api/v1/flows", "get", "listFlows", "List flows", "Flows", "", "", R"(200 "OK" [FlowFileSummary])" },
    { "/api/v1/flows", "post", "saveFlow", "Save / upsert a flow", "Flows", "", "object required",
        R"(200 "Saved" {id:string ok:boolean path:string})" },
    { "/api/v1/flows/{id}", "delete", "deleteFlow", "Delete flow", "Flows", "id@path", "", R"(200 "OK")" },
    { "/api/v1/flows/{id}", "get", "getFlow", "Get flow JSON", "Flows", "id@path", "",
        R"(200 "Flow JSON"; 404 "Not found")" },
    { "/api/v1/flows/{id}", "put", "updateFlow", "Update flow", "Flows", "id@path", "object required",
        R"(200 "Saved")" },
    { "/api/v1/flows/{id}/queue", "post", "queueFlow", "Queue flow (async job)", "Flows", "id@path",
        "FlowJobRequest required", R"(202 "Accepted" FlowJobRecord)" },
    { "/api/v1/flows/{id}/run", "post", "runFlow", "Run flow (sync)", "Flows", "id@path", "FlowRunRequest required",
        R"(200 "Run result" FlowRunResponse; 404 "Flow not found"; 503 "Worker not running")" },
    { "/api/v1/flows/{id}/stream", "post", "streamFlow", "Run flow (SSE stream)", "Flows", "id@path",
        "FlowRunRequest required",
        R"(200 "SSE stream" text/event-stream:string; 404 "Flow not found"; 503 "Worker not running")" },
    { "/api/v1/profiles", "get", "listProfiles", "List profiles", "Profiles", "", "", R"(200 "OK" [ProfileEntry])" },
    { "/api/v1/profiles", "post", "createProfile", "Create profile", "Profiles", "", "CreateProfileRequest required",
        R"(200 "Created profile" ProfileEntry)" },
    { "/api/v1/profiles/{id}", "put", "updateProfile", "Update profile", "Profiles", "id@path",
        "UpdateProfileRequest required", R"(200 "Updated profile" ProfileEntry; 404 "Not found")" },
    { "/api/v1/profiles/{id}/close-browser", "post", "closeProfileBrowser", "Close browser for profile", "Profiles",
        "id@path", "", R"(200 "OK" OkResponse)" },
    { "/api/v1/profiles/{id}/force-release", "post", "forceReleaseProfile", "Force-release profile browser session",
        "Profiles", "id@path", "", R"(200 "OK" {ok:boolean removed:boolean})" },
    { "/api/v1/profiles/{id}/open-browser", "post", "openProfileBrowser", "Open browser for profile", "Profiles",
        "id@path", "", R"(200 "OK" {ok:boolean sessionId:string})" },
    { "/api/v1/queue/snapshot", "get", "getQueueSnapshot", "Queue snapshot", "Queue", "", "",
        R"(200 "OK" QueueSnapshot)" },
    { "/api/v1/queue/tasks", "get", "listQueueTasks", "List queue tasks", "Queue", "", "",
        R"(200 "OK" [QueueTaskRecord])" },
    { "/api/v1/queue/tasks", "post", "createQueueTask", "Create queue task", "Queue", "",
        "SaveQueueTaskRequest required", R"(200 "Created" QueueTaskRecord)" },
    { "/api/v1/queue/tasks/{id}", "delete", "deleteQueueTask", "Delete queue task", "Queue", "id@path", "",
        R"(200 "OK")" },
    { "/api/v1/queue/tasks/{id}", "get", "getQueueTask", "Get queue task", "Queue", "id@path", "",
        R"(200 "OK" QueueTaskRecord; 404 "Not found")" },
    { "/api/v1/queue/tasks/{id}", "put", "updateQueueTask", "Update queue task", "Queue", "id@path",
        "SaveQueueTaskRequest required", R"(200 "Updated")" },
    { "/api/v1/queue/tasks/{id}/reorder", "post", "reorderQueueTask", "Reorder queue task", "Queue", "id@path",
        "{newIndex:integer} required", R"(200 "Updated order")" },
    { "/api/v1/queue/tasks/{id}/retry", "post", "retryQueueTask", "Retry queue task", "Queue", "id@path", "",
        R"(200 "OK")" },
    { "/api/v1/queue/tasks/{id}/retry-failed", "post", "retryFailedQueueTask", "Retry only failed items in task",
        "Queue", "id@path", "", R"(200 "OK")" },
    { "/api/v1/queue/tasks/{id}/stop", "post", "stopQueueTask", "Stop queue task", "Queue", "id@path", "",
        R"(200 "OK")" },
    { "/run/{flowId}", "get", "runFlowSimpleGet", "Run flow (simple proxy, GET)", "Flows", "flowId@path", "",
        R"(200 "Worker response")" },
    { "/run/{flowId}", "post", "runFlowSimple", "Run flow (simple proxy)", "Flows", "flowId@path",
        "SimpleRunRequest", R"(200 "Worker response"; 404 "Profile not found"; 503 "Worker not running")" },
    { "/upload", "post", "uploadMedia", "Upload an image file", "Flows", "",
        "multipart/form-data:{file:string} required",
        R"(200 "Uploaded" {filename:string ok:boolean path:string url:string}; 400 "Missing/invalid/too-large file"; 403 "Cross-origin access denied")" },
    { "/v1/chat/completions", "post", "oaiChatCompletions", "Chat completion (OpenAI-compatible)",
        "AI API (OpenAI-compatible)", "", "{messages:[object] model:string stream:boolean}",
        R"~(200 "OpenAI chat.completion"; 401 "Not logged in to the AI service (authentication_error)"; 422 "Content filtered / no output"; 504 "Generation timed out")~" },
    { "/v1/images/generations", "post", "oaiImagesGenerations", "Image generation (OpenAI-compatible)",
        "AI API (OpenAI-compatible)", "", "{image:string model:string prompt:string}",
        R"~(200 "OpenAI image response"; 401 "Not logged in (authentication_error)"; 422 "Content filtered / no image produced")~" },
    { "/v1/models", "get", "oaiListModels", "List models (OpenAI-compatible)", "AI API (OpenAI-compatible)", "", "",
        R"(200 "OpenAI model list")" },
};

// Describes the schema under a `content` object, which must hold exactly one media type.
std::string describe_content(Json const& content)
{
    // Answers a text instead of failing, so an operation with two media types shows up in the
    // comparison as "content with 2 media types" under its own trace.
    if (content.size() != 1)
        return "content with " + std::to_string(content.size()) + " media types";
    // Dereferencing an items() iterator yields a reference into that iterator, so the iterator is kept in a
    // named variable while its key and value are read.
    auto const first = content.cbegin();
    std::string const media_type = first.key();
    // Throws if the media type has no schema, which ends the running test with an exception.
    auto schema = describe_schema(first.value().at("schema"));
    // JSON is left unmarked because it is the usual case. The event stream becomes
    // "text/event-stream:string" and the upload "multipart/form-data:{file:string}".
    return media_type == "application/json" ? schema : media_type + ":" + schema;
}

// Reads just the name and the location, so "id@path" says nothing about the parameter's schema,
// example or description. An absent list and an empty one both give an empty text.
std::string describe_parameters(Json const& operation)
{
    std::string text;
    for (auto const& parameter : operation.value("parameters", Json::array())) {
        if (!text.empty())
            text += " ";
        text += parameter.at("name").get<std::string>() + "@" + parameter.at("in").get<std::string>();
    }
    return text;
}

std::string describe_request_body(Json const& operation)
{
    // The operation is const here, and indexing a const JSON object by a key it lacks is
    // undefined, so the member has to be checked before it is read.
    if (!operation.contains("requestBody"))
        return "";
    auto const& body = operation["requestBody"];
    auto text = describe_content(body.at("content"));
    // A missing flag and an explicit false read the same here, which is also how OpenAPI treats
    // them. The test of the request bodies tells the two apart.
    if (body.value("required", false))
        text += " required";
    return text;
}

// Codes are string keys visited in the document's own order, so the flow job lookup gives `200
// "Job record" FlowJobRecord; 404 "Not found"`.
std::string describe_responses(Json const& operation)
{
    std::string text;
    for (auto const& [code, response] : operation.at("responses").items()) {
        if (!text.empty())
            text += "; ";
        // OpenAPI requires a description on each response, so a missing one throws here instead of
        // being described as empty.
        text += fmt::format("{} \"{}\"", code, response.at("description").get<std::string>());
        // Content is optional in a response, and describe_content needs an existing object to
        // read.
        if (response.contains("content"))
            text += " " + describe_content(response["content"]);
    }
    return text;
}

}

TEST(OpenApiOperations, EveryOperationHasItsIdTagParametersBodyAndResponses)
{
    auto document = zolta::rest_api::build_openapi_spec("http://127.0.0.1:3890", false);
    auto operations = all_operations(document);
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists and
    // would otherwise read past the end of the table.
    ASSERT_EQ(operations.size(), std::size(OPERATIONS));
    // Pairing by position means that one operation out of place makes its neighbours fail too; the
    // first reported trace is the one to look at.
    for (std::size_t index = 0; index < operations.size(); ++index) {
        auto const& expected = OPERATIONS[index];
        auto const& actual = operations[index];
        // A reference into the document, which therefore has to stay alive and unmodified
        // throughout the loop.
        auto const& operation = *actual.operation;
        // Adds the method and path to each failure inside this iteration, since the comparisons
        // themselves do not say which operation they belong to.
        SCOPED_TRACE(fmt::format("{} {}", expected.method, expected.path));
        EXPECT_EQ(actual.path, expected.path);
        EXPECT_EQ(actual.method, expected.method);
        // With a text as the default, a missing member compares as empty and fails normally
        // instead of throwing.
        EXPECT_EQ(operation.value("operationId", ""), expected.operation_id);
        EXPECT_EQ(operation.value("summary", ""), expected.summary);
        // Compares the whole array, so a second tag on an operation fails as well.
        EXPECT_EQ(operation.value("tags", Json()), Json::array({ expected.tag }));
        EXPECT_EQ(describe_parameters(operation), expected.parameters);
        EXPECT_EQ(describe_request_body(operation), expected.request_body);
        EXPECT_EQ(describe_responses(operation), expected.responses);
        // An operation is only ever these members; `security` comes from the key pass alone.
        for (auto const& name : member_names(operation)) {
            // The document was built with the key flag off, so `security` is left out of the
            // permitted names on purpose. A new kind of operation member has to be added to this
            // set.
            EXPECT_TRUE((std::set<std::string> { "description", "operationId", "parameters", "requestBody",
                             "responses", "summary", "tags" }
                             .contains(name)))
                << name;
        }
        // No empty array stands in for absent parameters.
        if (operation.contains("parameters")) {
            // The table cannot catch this, because describe_parameters gives the same empty text
            // in both situations.
            EXPECT_FALSE(operation["parameters"].empty());
        }
    }
}

// OpenAPI requires operation ids to be unique across the whole document, not just within one path,
// so the ids of all paths go into a single set.
TEST(OpenApiOperations, OperationIdsAreUniqueAndOnlyTheLongerRoutesCarryADescription)
{
    auto document = zolta::rest_api::build_openapi_spec("", false);
    std::set<std::string> ids;
    std::set<std::string> described;
    for (auto const& entry : all_operations(document)) {
        auto id = entry.operation->at("operationId").get<std::string>();
        // Inserting into a set reports false in its second member when the id is already there,
        // which singles out the repeated one.
        EXPECT_TRUE(ids.insert(id).second) << "repeated operationId " << id;
        if (entry.operation->contains("description"))
            described.insert(id);
    }
    // Equality works in both directions: a description that disappears fails, and so does one
    // added to an operation that is not listed.
    EXPECT_EQ(described,
        (std::set<std::string> { "runFlow", "streamFlow", "queueFlow", "uploadMedia", "runFlowSimple", "serveFile",
            "oaiListModels", "oaiChatCompletions", "oaiImagesGenerations" }));
}

TEST(OpenApiOperations, ParametersCarryTheirOwnExtraMembers)
{
    // Paths are read through a const reference below, so the keys used have to exist; a missing
    // one is not turned into null.
    auto document = zolta::rest_api::build_openapi_spec("", false);
    auto const& paths = document["paths"];
    // OpenAPI demands `required` to be true for a path parameter, so the member belongs to the
    // plain form.
    auto const plain_id = Json::parse(R"({"in":"path","name":"id","required":true,"schema":{"type":"string"}})");
    // A copy, so adding the example leaves the plain form untouched for the comparison in the
    // loop.
    auto example_id = plain_id;
    example_id["example"] = "chatgpt-ask";

    // The flow example sits on the run and stream routes only; every other id parameter is the plain one.
    EXPECT_EQ(paths["/api/v1/flows/{id}/run"]["post"]["parameters"], Json::array({ example_id }));
    EXPECT_EQ(paths["/api/v1/flows/{id}/stream"]["post"]["parameters"], Json::array({ example_id }));
    for (auto const& entry : all_operations(document)) {
        // The suffixes skip the two flow routes checked above. "/run/{flowId}" is skipped by the
        // first condition, since its placeholder is "{flowId}" and does not contain "{id}".
        if (entry.path.find("{id}") == std::string::npos || entry.path.ends_with("/run")
            || entry.path.ends_with("/stream"))
            continue;
        // Comparing with an array of one also proves that these routes take no further parameter.
        EXPECT_EQ(entry.operation->at("parameters"), Json::array({ plain_id })) << entry.method << " " << entry.path;
    }

    // The description of the file route's query parameter belongs to the parameter, not to its schema.
    EXPECT_EQ(paths["/api/v1/files"]["get"]["parameters"],
        Json::parse(R"([{"description":"Absolute file path","in":"query","name":"path","required":true,)"
                    R"("schema":{"type":"string"}}])"));
}

TEST(OpenApiOperations, RequestBodiesKeepTheirExamplesAndFormats)
{
    auto document = zolta::rest_api::build_openapi_spec("", false);
    auto const& paths = document["paths"];

    // Both are copies of the media type objects, examples included, so later changes to a derived
    // value cannot reach the document.
    auto run_media = paths["/api/v1/flows/{id}/run"]["post"]["requestBody"]["content"]["application/json"];
    auto stream_media = paths["/api/v1/flows/{id}/stream"]["post"]["requestBody"]["content"]["application/json"];
    EXPECT_EQ(run_media["example"],
        Json::parse(R"({"inputs":{"prompt":"Explain AI in 100 words","response_format":"markdown"},)"
                    R"("profileId":"p1777164943261"})"));
    // The two examples differ in the response format alone.
    auto expected_stream_example = run_media["example"];
    // Changes "markdown" to "text" in a copy of the run example. Comparing whole values then
    // proves that the prompt and the profile id are the same in both.
    expected_stream_example["inputs"]["response_format"] = "text";
    EXPECT_EQ(stream_media["example"], expected_stream_example);
    EXPECT_FALSE(paths["/api/v1/flows/{id}/queue"]["post"]["requestBody"]["content"]["application/json"].contains(
        "example"));

    auto const& save_body = paths["/api/v1/flows"]["post"]["requestBody"]["content"]["application/json"]["schema"];
    // The table describes this body as "object" only; its description is visible just in the raw
    // schema. The update route below has the same shape but no description.
    EXPECT_EQ(save_body,
        Json::parse(R"~({"description":"Full flow JSON (must contain an `id` field)","type":"object"})~"));
    EXPECT_EQ(paths["/api/v1/flows/{id}"]["put"]["requestBody"]["content"]["application/json"]["schema"],
        Json::parse(R"({"type":"object"})"));

    auto const& upload_body = paths["/upload"]["post"]["requestBody"];
    // The `required` list here names a form field and belongs to the schema. It is separate from
    // the flag that makes the whole body mandatory, which the table covers.
    EXPECT_EQ(upload_body["content"]["multipart/form-data"]["schema"],
        Json::parse(R"({"properties":{"file":{"format":"binary","type":"string"}},"required":["file"],)"
                    R"("type":"object"})"));

    // Neither the direct run nor the gateway marks its body as required.
    for (auto const* path : { "/run/{flowId}", "/v1/chat/completions", "/v1/images/generations" })
        EXPECT_FALSE(paths[path]["post"]["requestBody"].contains("required")) << path;
}
