/*
 * Checks the outer frame of the generated OpenAPI document: its top-level members, the index of
 * paths and methods, the server entry, the key requirement and the serialized text. The tests
 * build the document from a base URL and a flag and compare it as parsed JSON; the last one looks
 * at the written characters instead. The key requirement is covered from two sides, by comparing a
 * document built with the flag to one built without it, and by running the pass on small
 * hand-written inputs. The tests share only a constant, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api_doc/api_key_requirement.h"
#include "api_doc/openapi_document.h"
#include "json/strict_json.h"
#include "unit/api_doc/openapi_walk.h"

using namespace openapi_tests;
using zolta::rest_api::build_openapi_spec;

namespace {

// The inner array lists scopes. It is empty because OpenAPI gives scopes a meaning only for OAuth2
// and OpenID Connect schemes, not for an apiKey scheme.
Json const API_KEY_SECURITY = Json::parse(R"([{"ApiKeyAuth":[]}])");

// Takes every `security` member out of the operations, answering "path method" of each one removed.
std::set<std::string> remove_operation_security(Json& document)
{
    // Works in place, so the caller's document has lost the members afterwards. Each member of a
    // path item has to be an object here, because erasing by key throws on other JSON types.
    std::set<std::string> removed;
    for (auto& [path, item] : document["paths"].items()) {
        for (auto& [method, operation] : item.items()) {
            // Erasing by key answers how many members went away, so 0 means the operation had no
            // requirement and stays out of the set.
            if (operation.erase("security") == 1)
                removed.insert(path + " " + method);
        }
    }
    return removed;
}

// Matches on the name alone, so a schema property called `security` would be counted just like an
// operation's member.
std::size_t count_members_named(Json const& document, std::string const& wanted)
{
    std::size_t count = 0;
    for_each_member(document, [&](std::string const& name, Json const&) { count += name == wanted; });
    return count;
}

}

TEST(OpenApiFrame, TopLevelInfoAndSecuritySchemeAreFixed)
{
    auto document = build_openapi_spec("http://127.0.0.1:3890", false);
    // Comparing the whole name list also proves that nothing extra is present at the top level.
    EXPECT_EQ(member_names(document),
        (std::vector<std::string> { "components", "info", "openapi", "paths", "servers" }));
    EXPECT_EQ(document["openapi"], "3.0.3");
    EXPECT_EQ(document["info"],
        Json::parse(R"({"description":"Quorvex browser automation engine API. All `/api/v1/` routes require )"
                    R"(`X-API-Key` header when auth is enabled.","title":"Quorvex REST API","version":"1.0.0"})"));
    EXPECT_EQ(member_names(document["components"]), (std::vector<std::string> { "schemas", "securitySchemes" }));
    EXPECT_EQ(document["components"]["securitySchemes"],
        Json::parse(R"({"ApiKeyAuth":{"in":"header","name":"X-API-Key","type":"apiKey"}})"));
    EXPECT_EQ(document["components"]["schemas"]["Error"],
        Json::parse(R"({"properties":{"error":{"type":"string"}},"type":"object"})"));
    EXPECT_EQ(document["components"]["schemas"]["OkResponse"],
        Json::parse(R"({"properties":{"ok":{"type":"boolean"}},"type":"object"})"));
}

TEST(OpenApiFrame, PathIndexHoldsEveryPathWithItsMethods)
{
    // A vector of pairs rather than a map, so the comparison below also fixes the order in which
    // paths are served.
    std::vector<std::pair<std::string, std::string>> const expected = {
        { "/api/health", "get" },
        { "/api/v1/files", "get" },
        { "/api/v1/flow-jobs", "get" },
        { "/api/v1/flow-jobs/{id}", "get" },
        { "/api/v1/flows", "get post" },
        { "/api/v1/flows/{id}", "delete get put" },
        { "/api/v1/flows/{id}/queue", "post" },
        { "/api/v1/flows/{id}/run", "post" },
        { "/api/v1/flows/{id}/stream", "post" },
        { "/api/v1/profiles", "get post" },
        { "/api/v1/profiles/{id}", "put" },
        { "/api/v1/profiles/{id}/close-browser", "post" },
        { "/api/v1/profiles/{id}/force-release", "post" },
        { "/api/v1/profiles/{id}/open-browser", "post" },
        { "/api/v1/queue/snapshot", "get" },
        { "/api/v1/queue/tasks", "get post" },
        { "/api/v1/queue/tasks/{id}", "delete get put" },
        { "/api/v1/queue/tasks/{id}/reorder", "post" },
        { "/api/v1/queue/tasks/{id}/retry", "post" },
        { "/api/v1/queue/tasks/{id}/retry-failed", "post" },
        { "/api/v1/queue/tasks/{id}/stop", "post" },
        { "/run/{flowId}", "get post" },
        { "/upload", "post" },
        { "/v1/chat/completions", "post" },
        { "/v1/images/generations", "post" },
        { "/v1/models", "get" },
    };
    auto document = build_openapi_spec("", false);
    std::vector<std::pair<std::string, std::string>> actual;
    for (auto const& [path, item] : document["paths"].items()) {
        std::string methods;
        // Joins the names with single spaces, as in "delete get put". A path item member that is
        // not a method, such as shared parameters, would show up here and fail the comparison.
        for (auto const& method : member_names(item))
            methods += (methods.empty() ? "" : " ") + method;
        actual.emplace_back(path, methods);
    }
    EXPECT_EQ(actual, expected);
    // The method lists above add up to 34, so the walk used by the other tests neither skips nor
    // repeats an operation.
    EXPECT_EQ(all_operations(document).size(), 34u);
}

TEST(OpenApiFrame, BaseBecomesTheServerUrlUnchanged)
{
    // Covers an empty base, a trailing slash, surrounding spaces, and characters that need
    // escaping or lie outside ASCII; none of them may be trimmed, normalized or rejected.
    std::string const bases[] = {
        "",
        "http://127.0.0.1:3890",
        "https://api.example.com/zolta/",
        "  http://spaced  ",
        "http://h\u00f6st:1/\"quoted\"\\path",
    };
    for (auto const& base : bases) {
        auto document = build_openapi_spec(base, true);
        // The explicit array call keeps the single server object wrapped in a list. Both sides are
        // JSON values, so escaping plays no part in the comparison.
        EXPECT_EQ(document["servers"], Json::array({ Json { { "description", "Local Quorvex instance" }, { "url", base } } }))
            << base;
        // The base is used nowhere else: the document without its server entry is the same for every base.
        document.erase("servers");
        // Built with the same flag as the document under test, so that the base is the only input
        // that differs.
        auto reference = build_openapi_spec("http://127.0.0.1:3890", true);
        reference.erase("servers");
        EXPECT_EQ(document, reference) << base;
    }
}

TEST(OpenApiFrame, KeyRequirementMarksExactlyTheOperationsUnderApiV1)
{
    auto open = build_openapi_spec("http://127.0.0.1:3890", false);
    auto guarded = build_openapi_spec("http://127.0.0.1:3890", true);

    // Looks at the whole document, so neither the top level nor a single operation may carry the
    // member when the flag is off.
    EXPECT_EQ(count_members_named(open, "security"), 0u);
    // The scheme and the sentence about it stay whatever the flag says.
    EXPECT_EQ(open["components"]["securitySchemes"], guarded["components"]["securitySchemes"]);
    EXPECT_EQ(open["info"], guarded["info"]);

    std::set<std::string> expected_marked;
    // The entries point into the guarded document, so this loop has to finish before the members
    // are removed from it below.
    for (auto const& entry : all_operations(guarded)) {
        if (entry.path.starts_with("/api/v1/")) {
            expected_marked.insert(entry.path + " " + entry.method);
            // The null default turns a missing member into a failed comparison instead of an
            // exception.
            EXPECT_EQ(entry.operation->value("security", Json()), API_KEY_SECURITY) << entry.path;
        }
    }
    // Of the 34 operations, seven lie outside the prefix: the health check, the two on
    // /run/{flowId}, the upload and the three under /v1/. That leaves 27.
    EXPECT_EQ(expected_marked.size(), 27u);
    EXPECT_EQ(count_members_named(guarded, "security"), 27u);
    // A top-level requirement would apply to operations that have none of their own, and so reach
    // /api/health and /upload as well.
    EXPECT_FALSE(guarded.contains("security"));

    // The two documents differ in those members alone.
    EXPECT_EQ(remove_operation_security(guarded), expected_marked);
    EXPECT_EQ(guarded, open);
}

TEST(OpenApiFrame, KeyRequirementPassLeavesEverythingElseAlone)
{
    struct Case {
        char const* name;
        char const* input;
        char const* expected;
    };
    // The prefix is matched with its trailing slash and by case: "/api/v1/" itself is marked,
    // while "/api/v1", "/api/v1x" and "/API/v1/x" are not. In the last case patch, post and delete
    // gain the member, head does not, and the text under get stays as it was.
    Case const cases[] = {
        { "document that is not an object", R"([1])", R"([1])" },
        { "no paths", R"({"info":{}})", R"({"info":{}})" },
        { "paths not an object", R"({"paths":["/api/v1/x"]})", R"({"paths":["/api/v1/x"]})" },
        { "empty paths", R"({"paths":{}})", R"({"paths":{}})" },
        { "the bare prefix is under it", R"({"paths":{"/api/v1/":{"get":{}}}})",
            R"({"paths":{"/api/v1/":{"get":{"security":[{"ApiKeyAuth":[]}]}}}})" },
        { "paths outside the prefix",
            R"({"paths":{"/api/v1":{"get":{}},"/API/v1/x":{"get":{}},"/api/v1x":{"get":{}},"/v1/x":{"get":{}},"/upload":{"post":{}}}})",
            R"({"paths":{"/api/v1":{"get":{}},"/API/v1/x":{"get":{}},"/api/v1x":{"get":{}},"/v1/x":{"get":{}},"/upload":{"post":{}}}})" },
        { "path item that is not an object", R"({"paths":{"/api/v1/x":"text"}})", R"({"paths":{"/api/v1/x":"text"}})" },
        { "only the five methods, only objects, old security replaced",
            R"({"paths":{"/api/v1/x":{"patch":{},"head":{},"get":"text","parameters":[],"post":{"security":"old"},"delete":{"a":1}}}})",
            R"({"paths":{"/api/v1/x":{"delete":{"a":1,"security":[{"ApiKeyAuth":[]}]},"get":"text","head":{},"parameters":[],)"
            R"("patch":{"security":[{"ApiKeyAuth":[]}]},"post":{"security":[{"ApiKeyAuth":[]}]}}}})" },
    };
    for (auto const& entry : cases) {
        auto document = Json::parse(entry.input);
        zolta::api_doc::apply_api_key_requirement(document);
        // Parsed values are compared, so the order of members in the expected text is irrelevant.
        EXPECT_EQ(document, Json::parse(entry.expected)) << entry.name;
    }
}

TEST(OpenApiFrame, ServedTextFollowsTheOutputRule)
{
    auto text = zolta::json::dump_json(build_openapi_spec("http://127.0.0.1:3890", true));
    // A second, separate build has to give the same text, character for character.
    EXPECT_EQ(text, zolta::json::dump_json(build_openapi_spec("http://127.0.0.1:3890", true)));
    // Members are written in ascending name order, which puts "components" first and "servers"
    // last, and ChatGptAskInputs ahead of CreateProfileRequest.
    EXPECT_TRUE(text.starts_with(R"({"components":{"schemas":{"ChatGptAskInputs":{)")) << text.substr(0, 80);
    EXPECT_TRUE(text.ends_with(R"("servers":[{"description":"Local Quorvex instance","url":"http://127.0.0.1:3890"}]})"));

    // Fragments whose written form the rule fixes: member order, number forms, unescaped UTF-8 and slashes.
    char const* const fragments[] = {
        R"("fingerprint":{"$ref":"#/components/schemas/ProfileFingerprint","nullable":true})",
        R"("latitude":{"example":34.0522,"type":"number"})",
        R"("longitude":{"example":-118.2437,"type":"number"})",
        R"("screenWidth":{"example":1600,"type":"integer"})",
        R"("default":{},"description":{"nullable":true,"type":"string"})",
        R"("responses":{"200":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/FlowRunResponse"}}},)"
        R"("description":"Run result"},"404":{"description":"Flow not found"},"503":)",
        R"("/run/{flowId}":{"get":{"operationId":"runFlowSimpleGet",)",
    };
    for (auto const* fragment : fragments)
        EXPECT_NE(text.find(fragment), std::string::npos) << fragment;
    EXPECT_NE(text.find("HTML\u2192Markdown"), std::string::npos);
    EXPECT_NE(text.find("depend on the flow \u2014 e.g."), std::string::npos);
    // The doubled backslash is C++ escaping: this searches for a backslash followed by u, and the
    // next line for a backslash before a slash.
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    // Line breaks inside JSON strings are written as escapes, so a raw one could only come from
    // indented output.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}
