/*
 * Checks the decision rules behind the REST API as plain function calls, with no request sent:
 * which status an error text gets, which origins pass, which key a request presents, how port,
 * host and public URL are read, and how paths select routes. Many tests are tables of cases run
 * through one function, so a new edge case is a new row. The tests share no state, only the header
 * helper.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "rest_api/api_key_check.h"
#include "rest_api/api_settings.h"
#include "rest_api/flow_run_support.h"
#include "rest_api/origin_rules.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_replies.h"
#include "rest_api/rest_server.h"
#include "rest_api/route_table.h"

using namespace zolta;
using namespace zolta::rest_api;

namespace {

// The names go in with the spelling given, so the tables can show that looking a header up ignores
// case.
net::HttpHeaders headers_of(std::initializer_list<std::pair<std::string, std::string>> list)
{
    net::HttpHeaders headers;
    for (auto const& [name, value] : list)
        headers.emplace(name, value);
    return headers;
}

}

// Rules are tried in order without regard to case, and the first match decides. "Invalid id, not
// found either" fits two rules and gets 404 because the not-found rule comes before the one for
// invalid input. Text that fits no rule is a 500.
TEST(RestStatusByWording, PicksTheFirstMatchingRule)
{
    struct Case {
        std::string_view message;
        int status;
    };
    // "Flow JSON root must be an object" is a 400, yet "the value must" and "mustard" are 500, so
    // the letters "must" alone are not enough to match.
    Case const cases[] = {
        { "Flow not found: x", 404 },
        { "FLOW NOT FOUND", 404 },
        { "Invalid id, not found either", 404 },
        { "Task is already running", 409 },
        { "Prompt cannot be empty", 400 },
        { "Invalid flow ID", 400 },
        { "Unsupported step_type: x", 400 },
        { "Flow JSON root must be an object", 400 },
        { "the value must", 500 },
        { "mustard", 500 },
        { "Failed to lock profiles", 500 },
        { "Không tìm thấy", 500 },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(status_from_message(entry.message), entry.status) << entry.message;
}

// The bodies are compared as exact text, which makes the order of the keys and the escaping of
// quotes part of what is checked.
TEST(RestReplies, ErrorHealthAndGateBodies)
{
    auto error = rest_error(418, "a \"quoted\" text");
    EXPECT_EQ(error.status, 418);
    EXPECT_EQ(error.content_type, "application/json");
    EXPECT_EQ(error.body, R"({"error":"a \"quoted\" text"})");

    auto health = rest_api_health();
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"message":"Quorvex REST API is healthy","ok":true})");

    // The gate's message holds two plain quotes and no backslash.
    EXPECT_EQ(AI_API_DISABLED_MESSAGE.size(), 65u);
    EXPECT_EQ(AI_API_DISABLED_MESSAGE.find('\\'), std::string_view::npos);
}

TEST(RestOrigins, LoopbackOrigins)
{
    struct Case {
        std::string_view origin;
        bool loopback;
    };
    Case const cases[] = {
        { "http://localhost", true },
        { "http://localhost:5173", true },
        { "https://127.0.0.1:3890", true },
        { "http://127.0.0.1:99999", true },
        { "http://localhost:", false },
        { "http://localhost/", false },
        { "http://LOCALHOST", false },
        { "http://[::1]:3890", false },
        { "http://127.0.0.1:80a", false },
        { "http://localhost.lan", false },
        { "ftp://localhost", false },
        { "http:/", false },
        { "", false },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(is_loopback_origin(entry.origin), entry.loopback) << entry.origin;
}

// The two predicates part ways when there is no origin: the origin check lets such a request
// through, while the CORS predicate, given empty text, refuses it.
TEST(RestOrigins, OriginCheckAndCorsPredicate)
{
    std::optional<std::string> const public_url = "https://api.example.net";
    struct Case {
        std::optional<std::string> origin;
        std::optional<std::string> public_url;
        bool check;
        bool cors;
    };
    // The configured public URL has to equal the origin byte for byte, so a trailing slash or
    // capital letters in the origin make it a foreign one.
    Case const cases[] = {
        { std::nullopt, std::nullopt, true, false },
        { "https://evil.example", std::nullopt, false, false },
        { "https://evil.example", public_url, false, false },
        { "https://api.example.net", public_url, true, true },
        { "https://api.example.net/", public_url, false, false },
        { "https://API.example.net", public_url, false, false },
        { "http://localhost:3000", std::nullopt, true, true },
        { std::string(APP_UI_ORIGINS[0]), std::nullopt, true, true },
        { "http://localhost\x80", std::nullopt, false, false },
    };
    for (auto const& entry : cases) {
        auto headers = entry.origin ? headers_of({ { "Origin", *entry.origin } }) : net::HttpHeaders {};
        EXPECT_EQ(is_allowed_origin(headers, entry.public_url), entry.check) << entry.origin.value_or("<none>");
        EXPECT_EQ(cors_allows_origin(entry.origin.value_or(""), entry.public_url), entry.cors)
            << entry.origin.value_or("<none>");
    }
    // The origin check removes trailing slashes from a public URL that still has them.
    EXPECT_TRUE(is_allowed_origin(headers_of({ { "origin", "https://a.example" } }), "https://a.example//"));
}

// This function only extracts the key and does not judge it. x-api-key is looked at first, then
// the bearer token, and empty text means that neither gave a key.
TEST(RestApiKey, PresentedKeyFromHeaders)
{
    struct Case {
        net::HttpHeaders headers;
        std::string_view presented;
    };
    // The scheme is taken as "Bearer" or "bearer" but not as "BEARER". One space after it is
    // removed and nothing else is trimmed, so "Bearer  K" gives " K" and the x-api-key value "K "
    // keeps its space.
    Case const cases[] = {
        { headers_of({ { "x-api-key", "K" } }), "K" },
        { headers_of({ { "X-API-KEY", "K " } }), "K " },
        { headers_of({ { "authorization", "Bearer K" } }), "K" },
        { headers_of({ { "Authorization", "bearer K" } }), "K" },
        { headers_of({ { "authorization", "BEARER K" } }), "" },
        { headers_of({ { "authorization", "Bearer  K" } }), " K" },
        { headers_of({ { "authorization", "Token K" } }), "" },
        // A well-formed x-api-key decides alone, even when it is wrong.
        { headers_of({ { "x-api-key", "wrong" }, { "authorization", "Bearer K" } }), "wrong" },
        // One with a byte above 0x7E is not read at all.
        { headers_of({ { "x-api-key", "K\xC3\xA9" }, { "authorization", "Bearer K" } }), "K" },
        { net::HttpHeaders {}, "" },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(presented_api_key(entry.headers), entry.presented);
}

// Text that is not wholly a number from 0 to 65535 gives the default 3890 instead of an error. One
// plus sign and leading zeros are accepted, so the length of the text cannot decide overflow: the
// long last row is still 8080. "0" is a valid value and does not mean the default.
TEST(RestApiPort, ParsesTheVariableStrictly)
{
    struct Case {
        std::optional<std::string_view> text;
        std::uint16_t port;
    };
    Case const cases[] = {
        { std::nullopt, 3890 },
        { "+8080", 8080 },
        { "08080", 8080 },
        { "0", 0 },
        { "65535", 65535 },
        { "65536", 3890 },
        { "-1", 3890 },
        { " 8080", 3890 },
        { "", 3890 },
        { "+", 3890 },
        { "abc", 3890 },
        { "000000000000000000008080", 8080 },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(parse_api_port(entry.text), entry.port) << entry.text.value_or("<unset>");
}

TEST(RestApiState, AddressesComeFromTheVariables)
{
    auto defaults = RestApiState::create_with(std::nullopt, std::nullopt);
    EXPECT_EQ(defaults->host(), "127.0.0.1");
    EXPECT_EQ(defaults->port(), 3890);
    EXPECT_EQ(defaults->base_url(), "http://127.0.0.1:3890");
    EXPECT_EQ(defaults->docs_url(), "http://127.0.0.1:3890/api/docs");
    EXPECT_EQ(defaults->docs_json_url(), "http://127.0.0.1:3890/api/docs.json");

    auto v6 = RestApiState::create_with("::1", "abc");
    EXPECT_EQ(v6->base_url(), "http://::1:3890");

    // Empty is not the same as unset: the empty host is kept, and "0" reads as a port, so neither
    // falls back to its default.
    auto empty = RestApiState::create_with("", "0");
    EXPECT_EQ(empty->base_url(), "http://:0");

    auto info = defaults->info(std::nullopt, false, std::nullopt);
    auto const written = json::to_json_value(info);
    // Collected into a list and not a set, so the order in which the keys are written is checked
    // along with their names.
    std::vector<std::string> keys;
    for (auto const& [key, value] : written.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "running", "host", "port", "baseUrl", "docsUrl", "docsJsonUrl", "error",
                        "endpoints", "authEnabled", "enabled", "apiKey", "publicUrl" }));
    EXPECT_TRUE(written["error"].is_null());
    EXPECT_FALSE(written["authEnabled"].get<bool>());
    EXPECT_TRUE(defaults->info(std::nullopt, true, "k").auth_enabled);
}

TEST(RestServerAddress, ListenAddressAndItsText)
{
    EXPECT_EQ(listen_ip_for("localhost"), "127.0.0.1");
    EXPECT_EQ(listen_ip_for(""), "127.0.0.1");
    EXPECT_EQ(listen_ip_for("0.0.0.0"), "0.0.0.0");
    EXPECT_EQ(listen_ip_for("::1"), "::1");
    EXPECT_EQ(socket_address_text("127.0.0.1", 3890), "127.0.0.1:3890");
    EXPECT_EQ(socket_address_text("::1", 3890), "[::1]:3890");
}

// The rule covers characters only, so the empty id passes and a caller that needs an id has to
// test for that itself. "a%2Fb" fails on its percent sign, without being decoded.
TEST(RestFlowIds, OnlyLettersDigitsUnderscoreAndHyphen)
{
    for (std::string_view id : { "my_flow-2", "", "ABC" })
        EXPECT_TRUE(is_valid_flow_id(id)) << id;
    for (std::string_view id : { "a.b", "a/b", "a b", "caf\xC3\xA9", "..", "a%2Fb" })
        EXPECT_FALSE(is_valid_flow_id(id)) << id;
}

// Surrounding space has to go before the slashes: in the first case the slashes are not at the end
// until the space is gone. If nothing remains, the result is nullopt and not empty text.
TEST(RestPublicUrl, StoredWithoutSurroundingSpaceOrTrailingSlashes)
{
    EXPECT_EQ(normalize_public_url("https://api.example.net/// "), "https://api.example.net");
    EXPECT_EQ(normalize_public_url("  https://a.example/x/  "), "https://a.example/x");
    EXPECT_EQ(normalize_public_url("///"), std::nullopt);
    EXPECT_EQ(normalize_public_url("   "), std::nullopt);
    EXPECT_EQ(normalize_public_url(std::nullopt), std::nullopt);
}

TEST(RestRoutes, PatternsMatchWholePaths)
{
    struct Case {
        std::string_view pattern;
        std::string_view path;
        // nullopt stands for no match, while an empty map is a match of a pattern without
        // parameters.
        std::optional<std::map<std::string, std::string>> params;
    };
    using Params = std::map<std::string, std::string>;
    // A ":" parameter takes exactly one non-empty segment, so "flows//run" and "flows/a/b/run"
    // both fail. "*path" takes the rest, slashes included, but needs at least one character.
    // Literal segments are compared after decoding too, which is why "flow%2Djobs" matches. A
    // decoded value may hold "/" and "..", so a match does not make it usable as a file name.
    Case const cases[] = {
        { "/api/v1/flows/:id/run", "/api/v1/flows/abc/run", Params { { "id", "abc" } } },
        { "/api/v1/flows/:id/run", "/api/v1/flows/abc/run/", std::nullopt },
        { "/api/v1/flows/:id/run", "/api/v1/flows//run", std::nullopt },
        { "/api/v1/flows/:id/run", "/api/v1/flows/a/b/run", std::nullopt },
        { "/api/v1/flow-jobs", "/api/v1/flow-jobs", Params {} },
        { "/api/v1/flow-jobs", "/api/v1/flow-jobs/x", std::nullopt },
        { "/library/*path", "/library/a/b.png", Params { { "path", "a/b.png" } } },
        { "/library/*path", "/library/", std::nullopt },
        // Paths come as sent: split first, then each segment decoded, so an encoded "/" stays in its segment.
        { "/media/:filename", "/media/a%2Fb.png", Params { { "filename", "a/b.png" } } },
        { "/v1/chat/jobs/:job_id", "/v1/chat/jobs/a%2F..%2Fb", Params { { "job_id", "a/../b" } } },
        { "/api/v1/flows/:id/run", "/api/v1/flows/a%2Fb%2Frun", std::nullopt },
        { "/api/v1/flow-jobs", "/api/v1/flow%2Djobs", Params {} },
        { "/library/*path", "/library/a%2F..%2Fb%20c.png", Params { { "path", "a/../b c.png" } } },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(RouteTable::match(entry.pattern, entry.path), entry.params) << entry.pattern << " " << entry.path;
}

// The open routes are spelled out here by pattern, so a route that becomes open fails the test
// until this list is changed as well.
TEST(RestRoutes, TableHasUniqueRowsAndKeysTheRightRoutes)
{
    auto table = rest_route_table();
    std::set<std::pair<std::string, std::string>> seen;
    for (auto const& route : table.routes()) {
        EXPECT_TRUE(seen.emplace(route.method, route.pattern).second) << route.method << " " << route.pattern;
        // Health, the documentation and the served media and library files are the open routes; every other
        // route takes the key (the simple run, the upload and the gateway included).
        bool const open = route.pattern == "/api/v1/health" || route.pattern == "/api/health" || route.pattern.starts_with("/api/docs")
            || route.pattern == "/api/openapi.json" || route.pattern.starts_with("/media/") || route.pattern.starts_with("/library/");
        EXPECT_EQ(route.key == KeyCheck::Open, open) << route.pattern;
    }
    // The loop above cannot notice a route that is absent, so these are looked up by pattern.
    for (std::string_view pattern : { "/api/v1/flows/:id/run", "/api/v1/flows/:id/stream", "/api/v1/flows/:id/queue",
             "/api/v1/flow-jobs", "/api/v1/flow-jobs/:id", "/api/v1/health", "/api/health", "/api/docs", "/api/docs.json",
             "/api/openapi.json" })
        EXPECT_TRUE(std::ranges::any_of(table.routes(), [&](auto const& route) { return route.pattern == pattern; }))
            << pattern;
}
