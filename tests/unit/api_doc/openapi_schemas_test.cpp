/*
 * Checks the schemas under `components` in the generated OpenAPI document against a table of
 * compact shapes, then checks what those shapes leave out. The first test compares names, order,
 * shapes and required lists; the next two look at raw JSON for schemas without a type, enums,
 * examples and defaults. The last one walks the whole document to match references with schemas in
 * both directions. Each test builds its own document and reads it through references, so that
 * document has to outlive them.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api_doc/openapi_document.h"
#include "unit/api_doc/openapi_walk.h"

using namespace openapi_tests;

namespace {

// Returns a reference into the given document, so passing a temporary would leave it dangling.
// Both members have to exist, because indexing a const JSON object by a missing key is undefined.
Json const& schemas_of(Json const& document)
{
    return document["components"]["schemas"];
}

struct SchemaCase {
    char const* name;
    // A question mark marks a nullable schema, brackets an array, and a bare schema name a
    // reference. A schema without a type reads as "any", so `fingerprint:ProfileFingerprint?` is a
    // nullable reference.
    char const* shape;
    // The `required` array as JSON text, or nullptr when the schema has none.
    char const* required;
};

// The shape of every schema in `components`, in served order. Property types and nullability are part of the
// shape; examples, enums and descriptions are checked below.
SchemaCase const SCHEMAS[] = {
    { "ChatGptAskInputs", "{prompt:string response_format:string}", R"(["prompt"])" },
    { "CreateProfileRequest", "{name:string proxy:string?}", R"(["name"])" },
    { "Error", "{error:string}", nullptr },
    { "FlowFileSummary",
        "{coverImage:string? description:string? filePath:string id:string inputs:[FlowInputDef] modifiedAt:integer "
        "tags:[string] title:string?}",
        nullptr },
    { "FlowInputDef",
        "{default:any description:string? label:string? name:string options:[any] required:boolean typeName:string}",
        nullptr },
    { "FlowJobRecord",
        "{createdAt:integer durationMs:integer? error:string? flowId:string id:string inputs:any? output:any? "
        "profileId:string? status:string updatedAt:integer}",
        nullptr },
    { "FlowJobRequest", "{inputs:object? profileId:string?}", nullptr },
    { "FlowRunRequest", "{inputs:object? options:{headless:boolean? timeoutSec:integer?}? profileId:string}",
        R"(["profileId"])" },
    { "FlowRunResponse",
        "{durationMs:integer? error:string? flowId:string output:any? runId:string status:string success:boolean}",
        nullptr },
    { "OkResponse", "{ok:boolean}", nullptr },
    { "ProfileEntry",
        "{browserType:string createdAt:integer fingerprint:ProfileFingerprint? headlessOverride:boolean? id:string "
        "name:string profileDir:string proxy:string? proxyId:string? remoteApiUrl:string? remoteProfileId:string?}",
        nullptr },
    { "ProfileFingerprint",
        "{latitude:number locale:string longitude:number os:string screenHeight:integer screenWidth:integer "
        "timezone:string}",
        nullptr },
    { "QueueSnapshot", "{items:[QueueTaskRecord] openBrowserProfileIds:[string] runningTaskId:string?}", nullptr },
    { "QueueTaskLogEntry", "{detail:string level:string stage:string timestamp:integer}", nullptr },
    { "QueueTaskRecord",
        "{createdAt:integer detail:string? error:string? finishedAt:integer? id:string inputText:string "
        "logs:[QueueTaskLogEntry] profileIds:[string] profileNames:[string] result:any? saveDir:string? "
        "startedAt:integer? status:string styleHint:string? updatedAt:integer workflowId:string workflowName:string}",
        nullptr },
    { "SaveQueueTaskRequest",
        "{inputText:string profileId:string? profileIds:[string] referenceImagePath:string? saveDir:string? "
        "styleHint:string? workflowId:string}",
        R"(["workflowId","inputText"])" },
    { "SimpleRunRequest",
        "{browserType:string? profileId:string? remoteApiUrl:string? remoteProfileId:string? vars:object?}", nullptr },
    { "UpdateProfileRequest",
        "{fingerprint:{latitude:number? locale:string? longitude:number? os:string? screenHeight:integer? "
        "screenWidth:integer? timezone:string?}? name:string?}",
        nullptr },
};

}

TEST(OpenApiSchemas, EverySchemaHasItsPropertiesAndRequiredList)
{
    auto document = zolta::rest_api::build_openapi_spec("", false);
    auto const& schemas = schemas_of(document);
    // Stops the test on a mismatch, since the loop advances through the table without checking its
    // end.
    ASSERT_EQ(schemas.size(), std::size(SCHEMAS));
    std::size_t index = 0;
    for (auto const& [name, schema] : schemas.items()) {
        // The table advances once per schema, so a schema added to the document needs its entry at
        // the matching place in the table, not at its end.
        auto const& expected = SCHEMAS[index++];
        SCOPED_TRACE(name);
        EXPECT_EQ(name, expected.name);
        EXPECT_EQ(describe_schema(schema), expected.shape);
        // The list is compared as an array, so its order counts: SaveQueueTaskRequest has
        // "workflowId" before "inputText". Only the schema's own member is looked at, which is why
        // the property called `required` in FlowInputDef does not count as a list.
        if (expected.required)
            EXPECT_EQ(schema.value("required", Json()), Json::parse(expected.required));
        else
            EXPECT_FALSE(schema.contains("required"));
    }
}

TEST(OpenApiSchemas, EmptyAndNullableOnlySchemasHaveNoType)
{
    auto document = zolta::rest_api::build_openapi_spec("", false);
    auto const& schemas = schemas_of(document);
    // An explicit empty object, because a default-constructed JSON value is null and does not
    // equal {}.
    auto const empty = Json::object();
    auto const nullable_only = Json::parse(R"({"nullable":true})");

    // These are the schemas that the table shows as "any", and the nullable ones below as "any?".
    // Comparing whole values proves that no type, description or other member sits beside them.
    EXPECT_EQ(schemas["FlowInputDef"]["properties"]["default"], empty);
    EXPECT_EQ(schemas["FlowInputDef"]["properties"]["options"]["items"], empty);
    EXPECT_EQ(schemas["FlowRunResponse"]["properties"]["output"], nullable_only);
    EXPECT_EQ(schemas["FlowJobRecord"]["properties"]["output"], nullable_only);
    EXPECT_EQ(schemas["FlowJobRecord"]["properties"]["inputs"], nullable_only);
    EXPECT_EQ(schemas["QueueTaskRecord"]["properties"]["result"], nullable_only);
    // The reference and the nullable flag are members of the same object, without a wrapper around
    // the reference.
    EXPECT_EQ(schemas["ProfileEntry"]["properties"]["fingerprint"],
        Json::parse(R"({"$ref":"#/components/schemas/ProfileFingerprint","nullable":true})"));

    // The flow input schema holds only its type and properties: `required` there is a boolean property.
    EXPECT_EQ(member_names(schemas["FlowInputDef"]), (std::vector<std::string> { "properties", "type" }));
    EXPECT_EQ(schemas["FlowInputDef"]["properties"]["required"], Json::parse(R"({"type":"boolean"})"));
}

TEST(OpenApiSchemas, EnumsExamplesAndDefaultsKeepTheirValues)
{
    auto document = zolta::rest_api::build_openapi_spec("", false);
    auto const& schemas = schemas_of(document);
    struct Case {
        // Resolved from the schemas object, not from the document root, so each pointer starts
        // with a schema name.
        Json::json_pointer pointer;
        // JSON text, so an expected string carries its own quotes inside the literal, while a bare
        // true stands for the boolean.
        char const* expected;
    };
    Case const cases[] = {
        { Json::json_pointer("/ProfileEntry/properties/browserType/enum"),
            R"(["chrome-cdp","cloak","adspower","gologin","multilogin"])" },
        { Json::json_pointer("/ProfileEntry/properties/browserType/example"), R"("adspower")" },
        { Json::json_pointer("/ProfileFingerprint/properties/os/example"), R"("windows")" },
        { Json::json_pointer("/ProfileFingerprint/properties/timezone/example"), R"("America/Los_Angeles")" },
        { Json::json_pointer("/ProfileFingerprint/properties/locale/example"), R"("en-US")" },
        { Json::json_pointer("/FlowInputDef/properties/typeName/example"), R"("string")" },
        { Json::json_pointer("/FlowRunRequest/properties/inputs/example"),
            R"({"prompt":"Explain AI in 100 words","response_format":"text"})" },
        { Json::json_pointer("/FlowRunRequest/properties/profileId/description"),
            R"("Profile ID from `GET /api/v1/profiles`")" },
        { Json::json_pointer("/ChatGptAskInputs/properties/response_format/enum"), R"(["text","markdown","json"])" },
        { Json::json_pointer("/ChatGptAskInputs/properties/response_format/default"), R"("text")" },
        { Json::json_pointer("/ChatGptAskInputs/properties/prompt/description"), R"("Question to send to ChatGPT")" },
        { Json::json_pointer("/FlowRunResponse/properties/status/enum"), R"(["completed","error"])" },
        { Json::json_pointer("/FlowJobRecord/properties/status/enum"), R"(["queued","running","completed","error"])" },
        { Json::json_pointer("/QueueTaskRecord/properties/status/enum"),
            R"(["queued","pending","waiting","running","completed","error","stopped"])" },
        { Json::json_pointer("/SimpleRunRequest/additionalProperties"), "true" },
        { Json::json_pointer("/SimpleRunRequest/properties/vars/additionalProperties"), "true" },
        { Json::json_pointer("/SimpleRunRequest/properties/profileId/description"),
            R"("Profile ID to resolve browser config from")" },
    };
    for (auto const& entry : cases) {
        // Guards the const lookup on the next line, which needs the target to exist. A missing
        // target ends the whole test, so the cases after it are not reached.
        ASSERT_TRUE(schemas.contains(entry.pointer)) << entry.pointer.to_string();
        // Enum arrays are compared in order, so swapping two values fails even if the set of
        // values is the same.
        EXPECT_EQ(schemas[entry.pointer], Json::parse(entry.expected)) << entry.pointer.to_string();
    }

    // Whole numbers stay integers and the coordinates stay floating-point numbers.
    auto const& fingerprint = schemas["ProfileFingerprint"]["properties"];
    // The type needs its own check, because the JSON library compares numbers by value and 1600
    // would equal 1600.0.
    EXPECT_TRUE(fingerprint["screenWidth"]["example"].is_number_integer());
    EXPECT_EQ(fingerprint["screenWidth"]["example"], 1600);
    EXPECT_TRUE(fingerprint["screenHeight"]["example"].is_number_integer());
    EXPECT_EQ(fingerprint["screenHeight"]["example"], 900);
    EXPECT_TRUE(fingerprint["latitude"]["example"].is_number_float());
    // Exact comparison works here because the example and the literal are the same decimal, and
    // each is converted to the nearest double.
    EXPECT_EQ(fingerprint["latitude"]["example"].get<double>(), 34.0522);
    EXPECT_TRUE(fingerprint["longitude"]["example"].is_number_float());
    EXPECT_EQ(fingerprint["longitude"]["example"].get<double>(), -118.2437);

    // These schemas carry no example anywhere, nested properties included.
    for (auto const* name : { "UpdateProfileRequest", "FlowFileSummary", "QueueTaskRecord", "SimpleRunRequest" }) {
        std::size_t examples = 0;
        // Counts the name at any depth, so an example inside the nested fingerprint object of
        // UpdateProfileRequest would be found too.
        for_each_member(schemas[name], [&](std::string const& member, Json const&) { examples += member == "example"; });
        EXPECT_EQ(examples, 0u) << name;
    }
}

TEST(OpenApiSchemas, EveryReferenceNamesAPresentSchema)
{
    auto document = zolta::rest_api::build_openapi_spec("", true);
    auto const& schemas = schemas_of(document);
    std::set<std::string> referenced;
    // The walk covers the paths as well as the schemas, so a reference made by one schema to
    // another counts as use. QueueTaskLogEntry, for instance, is named only by the logs of
    // QueueTaskRecord.
    for_each_member(document, [&](std::string const& name, Json const& value) {
        if (name != "$ref")
            return;
        auto ref = value.get<std::string>();
        // Inside the lambda a failed assertion leaves just this call, so the walk goes on with the
        // next member. It has to come before the prefix is cut off, since the cut assumes that the
        // prefix is there.
        ASSERT_TRUE(ref.starts_with(SCHEMA_REF_PREFIX)) << ref;
        // Leaves the bare name, so "#/components/schemas/FlowRunResponse" becomes
        // "FlowRunResponse".
        auto schema_name = ref.substr(SCHEMA_REF_PREFIX.size());
        EXPECT_TRUE(schemas.contains(schema_name)) << ref;
        referenced.insert(schema_name);
    });
    // Every schema is used except the shared error shape and the chat flow's inputs, which stand for readers.
    std::set<std::string> unreferenced;
    for (auto const& [name, schema] : schemas.items()) {
        if (!referenced.contains(name))
            unreferenced.insert(name);
    }
    // Equality catches both a new schema that nothing refers to and a first reference to one of
    // these two, so either change means updating this set.
    EXPECT_EQ(unreferenced, (std::set<std::string> { "ChatGptAskInputs", "Error" }));
}
