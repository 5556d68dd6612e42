#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flows/flow_files.h"
#include "relay_routes_fixture.h"
#include "worker/worker_lines.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

class RelayRoutesTest : public RelayRoutesFixture { };

}

// The route takes GET as well as POST, yet the worker must see a JSON POST in each case. A missing
// or empty body becomes `{}`, so the worker is handed an object either way.
TEST_F(RelayRoutesTest, RunPassesTheBodyToTheWorkersRunEndpoint)
{
    struct Case {
        char const* name;
        HttpMethod method;
        std::optional<std::string> body;
        // What the worker must have received, compared as parsed JSON, so the order of members and
        // the spacing of the sent text play no part.
        Json forwarded;
    };
    std::vector<Case> const cases = {
        { "object body", HttpMethod::Post, R"({"vars":{"b":1,"a":[true,null]},"x":"y"})",
            Json { { "vars", { { "a", { true, nullptr } }, { "b", 1 } } }, { "x", "y" } } },
        { "empty POST body", HttpMethod::Post, "", Json::object() },
        { "GET without a body", HttpMethod::Get, std::nullopt, Json::object() },
    };
    for (auto const& entry : cases) {
        // The content type is deliberately not JSON: the route must parse the body regardless of
        // it and label what it forwards as `application/json` itself.
        auto reply = send_keyed(entry.method, "/run/my_flow-1", entry.body,
            { { "Content-Type", "text/plain" } });
        // An assertion that stops the test, because after a failed request the last entry in the
        // worker's log would belong to an earlier case.
        ASSERT_EQ(reply.status, 200) << entry.name << ": " << reply.body;
        auto answer = body_of(reply);
        EXPECT_EQ(answer.value("flow_id", ""), "my_flow-1") << entry.name;
        EXPECT_EQ(answer.value("status", ""), "completed") << entry.name;
        EXPECT_EQ(reply.header("content-type").value_or(""), "application/json") << entry.name;

        auto received = last_worker_request();
        EXPECT_EQ(received["method"], "POST") << entry.name;
        EXPECT_EQ(received["path"], "/run/my_flow-1") << entry.name;
        EXPECT_EQ(received["content_type"], "application/json") << entry.name;
        EXPECT_EQ(received["body"], entry.forwarded) << entry.name;
    }
}

// Pins the order of refusals: a bad id is turned down before the worker is checked, a bad body
// only after. None of them may end in a request to the worker.
TEST_F(RelayRoutesTest, RunRefusesBadIdsAndBodiesWithoutReachingTheWorker)
{
    struct Case {
        char const* name;
        std::string path;
        std::string body;
        std::string error_start;
        // Whether the route is expected to have checked the worker before it refused the request.
        bool worker_checked;
    };
    // The parse errors count columns from 1. Three blanks put the end of input at column 4,
    // `hello` fails at its first letter, and in `{} x` the stray `x` is the fourth character. The
    // 1000-letter id has only allowed characters, so its length alone gets it refused, with a
    // message of its own.
    std::vector<Case> const cases = {
        { "dot in the id", "/run/a.b", "{}", "Invalid flow ID", false },
        { "space in the id", "/run/a%20b", "{}", "Invalid flow ID", false },
        { "id too long for a file name", "/run/" + std::string(1000, 'a'), "{}", std::string(flows::FLOW_ID_TOO_LONG), false },
        { "array body", "/run/ok", "[1,2]", "Body must be a JSON object", true },
        { "blank body", "/run/ok", "   ", "parse error at line 1, column 4", true },
        { "text body", "/run/ok", "hello", "parse error at line 1, column 1", true },
        { "trailing garbage", "/run/ok", "{} x", "parse error at line 1, column 4", true },
    };
    for (auto const& entry : cases) {
        // The counter runs on through the loop, so each case compares it with its own starting
        // value. Only growth is tested, not how many checks were made.
        int const checks_before = ensure_calls.load();
        auto reply = send_keyed(HttpMethod::Post, entry.path, entry.body);
        EXPECT_EQ(reply.status, 400) << entry.name;
        EXPECT_TRUE(error_of(reply).starts_with(entry.error_start)) << entry.name << ": " << reply.body;
        EXPECT_EQ(ensure_calls.load() > checks_before, entry.worker_checked) << entry.name;
    }
    EXPECT_TRUE(worker_requests().empty());

    // Without the key nothing runs at all.
    auto unkeyed = post_json("/run/ok", Json::object());
    EXPECT_EQ(unkeyed.status, 401);
    EXPECT_TRUE(worker_requests().empty());
}

// A profile named in the body is looked up and swapped for browser settings; neither `profile_id`
// nor `profileId` may reach the worker. The profiles added first differ in engine and in which
// optional fields are set, since those decide what is forwarded.
TEST_F(RelayRoutesTest, RunReplacesANamedProfileByItsBrowserSettings)
{
    auto cloak = profile_with("p-cloak", "cloak");
    cloak.headless_override = true;
    add_profile(cloak);
    add_profile(profile_with("p-cdp", "chrome-cdp"));
    add_profile(profile_with("p-ads-bare", "adspower"));
    auto ads = profile_with("p-ads", "adspower");
    ads.remote_profile_id = "remote-7";
    ads.remote_api_url = "http://127.0.0.1:50325";
    add_profile(ads);
    auto gologin = profile_with("p-gologin", "gologin");
    // Set but empty, unlike `p-ads-bare`, where the field is never assigned. The empty one is
    // forwarded as it is, the unassigned one is refused with 400.
    gologin.remote_profile_id = "";
    add_profile(gologin);

    struct Case {
        char const* name;
        Json body;
        Json forwarded;
    };
    // Settings fill only the members the client left out. With `p-cloak`, `browser_type` "custom"
    // and `headless` null, the profile would give "cloak" and true, but both client values stay
    // and only `profile_dir` is added. A null counts as given for `headless`, but as absent for
    // `profile_id`, which is why `profileId` is then used.
    std::vector<Case> const cases = {
        { "a profile id that is not a string is dropped", { { "profile_id", 5 }, { "a", 1 } }, { { "a", 1 } } },
        { "null profile id", { { "profile_id", nullptr } }, Json::object() },
        { "cloak keeps its data in its folder", { { "profile_id", "p-cloak" } },
            { { "browser_type", "cloak" }, { "profile_dir", "/profiles/p-cloak" }, { "headless", true } } },
        { "chrome-cdp too", { { "profile_id", "p-cdp" } },
            { { "browser_type", "chrome-cdp" }, { "profile_dir", "/profiles/p-cdp" } } },
        { "the client's members win, null included",
            { { "profile_id", "p-cloak" }, { "browser_type", "custom" }, { "headless", nullptr } },
            { { "browser_type", "custom" }, { "profile_dir", "/profiles/p-cloak" }, { "headless", nullptr } } },
        { "an outside manager gets its remote ids and no folder", { { "profile_id", "p-ads" } },
            { { "browser_type", "adspower" }, { "remote_profile_id", "remote-7" },
                { "remote_api_url", "http://127.0.0.1:50325" } } },
        { "an empty remote id counts as present", { { "profile_id", "p-gologin" } },
            { { "browser_type", "gologin" }, { "remote_profile_id", "" } } },
        { "the API document's profileId names the profile too", { { "profileId", "p-cdp" } },
            { { "browser_type", "chrome-cdp" }, { "profile_dir", "/profiles/p-cdp" } } },
        { "profile_id wins over profileId", { { "profile_id", "p-cdp" }, { "profileId", "p-gologin" } },
            { { "browser_type", "chrome-cdp" }, { "profile_dir", "/profiles/p-cdp" } } },
        { "a null profile_id lets profileId through", { { "profile_id", nullptr }, { "profileId", "p-cdp" } },
            { { "browser_type", "chrome-cdp" }, { "profile_dir", "/profiles/p-cdp" } } },
        { "a profileId that is not a string is dropped", { { "profileId", true } }, Json::object() },
    };
    for (auto const& entry : cases) {
        auto reply = send_keyed(HttpMethod::Post, "/run/f", entry.body.dump());
        ASSERT_EQ(reply.status, 200) << entry.name << ": " << reply.body;
        EXPECT_EQ(last_worker_request()["body"], entry.forwarded) << entry.name;
    }

    struct Refusal {
        char const* name;
        Json body;
        int status;
        std::string error;
    };
    std::vector<Refusal> const refusals = {
        { "unknown profile", { { "profile_id", "nobody" } }, 404, "Profile 'nobody' not found" },
        { "ids are compared exactly", { { "profile_id", "P-CLOAK" } }, 404, "Profile 'P-CLOAK' not found" },
        { "an unknown profileId", { { "profileId", "nobody" } }, 404, "Profile 'nobody' not found" },
        { "an outside manager without a remote id", { { "profile_id", "p-ads-bare" } }, 400,
            "Profile 'p-ads-bare' (engine: adspower) has no remote_profile_id set. Configure it in the Profiles page." },
    };
    // The log already holds the forwarded requests of the cases above, so the refusals are checked
    // by its size staying the same, not by its being empty.
    auto const received_before = worker_requests().size();
    for (auto const& entry : refusals) {
        auto reply = send_keyed(HttpMethod::Post, "/run/f", entry.body.dump());
        EXPECT_EQ(reply.status, entry.status) << entry.name;
        EXPECT_EQ(error_of(reply), entry.error) << entry.name;
    }
    EXPECT_EQ(worker_requests().size(), received_before);

    // From here on, looking up a profile fails, so this has to follow the cases that need one.
    state->profiles().break_for_testing();
    auto broken = send_keyed(HttpMethod::Post, "/run/f", R"({"profile_id":"p-cloak"})");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(error_of(broken), "Failed to lock profiles");
    // A body that names no profile by a string never needs the list.
    EXPECT_EQ(send_keyed(HttpMethod::Post, "/run/f", R"({"profile_id":1})").status, 200);
}

// The worker's status is kept only when its body decodes as JSON; otherwise the client gets 502,
// whatever the worker's status was. The empty body sent with 500 shows this.
TEST_F(RelayRoutesTest, WorkerRepliesAreRelayedWithTheirStatusAndSortedJson)
{
    struct Case {
        char const* name;
        Json scripted;
        int status;
        // The exact text of the reply. Comparing strings rather than parsed JSON is what makes the
        // order of members visible.
        std::string body;
    };
    std::vector<Case> const cases = {
        { "an error status with JSON is relayed", { { "status", 404 }, { "body", { { "detail", "no such flow" } } } }, 404,
            R"({"detail":"no such flow"})" },
        { "members are sorted at every depth",
            { { "status", 201 }, { "text", R"({"z":1,"a":[{"y":2,"b":3}],"m":{"d":null,"c":1.5}})" },
                { "content_type", "application/json" } },
            201, R"({"a":[{"b":3,"y":2}],"m":{"c":1.5,"d":null},"z":1})" },
        { "a bare JSON value", { { "status", 200 }, { "text", "42" } }, 200, "42" },
        { "a body that is not JSON", { { "status", 200 }, { "text", "plain words" } }, 502,
            R"({"error":"error decoding response body"})" },
        { "an empty body", { { "status", 500 }, { "text", "" } }, 502, R"({"error":"error decoding response body"})" },
    };
    for (auto const& entry : cases) {
        // One reply is queued per case and used up by the request that follows, so no case sees
        // another's reply.
        script_worker("/run/f", Json::array({ entry.scripted }));
        auto reply = send_keyed(HttpMethod::Post, "/run/f", "{}");
        EXPECT_EQ(reply.status, entry.status) << entry.name;
        EXPECT_EQ(reply.body, entry.body) << entry.name;
        EXPECT_EQ(reply.header("content-type").value_or(""), "application/json") << entry.name;
    }

    // Worker headers stay behind on these routes.
    script_worker("/runner/executions", Json::array({ { { "body", { { "ok", true } } }, { "headers", { { "x-zolta-flow", "f" } } } } }));
    auto listed = send_keyed(HttpMethod::Get, "/api/v1/executions");
    EXPECT_EQ(listed.status, 200);
    EXPECT_FALSE(listed.header("x-zolta-flow"));

    // A body that breaks off is a reading failure.
    script_worker("/runner/executions/r1", Json::array({ { { "body", { { "padding", std::string(4000, 'x') } } }, { "cut_after", 100 } } }));
    auto cut = send_keyed(HttpMethod::Get, "/api/v1/executions/r1");
    EXPECT_EQ(cut.status, 502);
    // Here the message goes on after a colon with the reason, while a body that arrived whole but
    // is not JSON gives the bare message.
    EXPECT_TRUE(error_of(cut).starts_with("error decoding response body: ")) << cut.body;
}

TEST_F(RelayRoutesTest, ExecutionsReadTheWorkersHistory)
{
    // A run the stand-in carried out shows in its history.
    Json const run = { { "run_id", "run-7" }, { "source", "test" },
        { "flow", { { "id", "f7" }, { "nodes", Json::array({ { { "id", "n1" }, { "type", "standin_output" }, { "params", { { "output", "done" } } } } }) } } } };
    ASSERT_EQ(call_worker(HttpMethod::Post, "/runner/run", run).status, 200);
    // Waits for the run to end, as the history is expected to show it as "done" below.
    ASSERT_EQ(worker_run_end("run-7").status, 200);

    auto listed = send_keyed(HttpMethod::Get, "/api/v1/executions");
    ASSERT_EQ(listed.status, 200) << listed.body;
    Json const page = body_of(listed);
    ASSERT_EQ(page["executions"].size(), 1u) << listed.body;
    Json const row = page["executions"][0];
    EXPECT_EQ(row["run_id"], "run-7");
    EXPECT_EQ(row["flow_id"], "f7");
    EXPECT_EQ(row["source"], "test");
    EXPECT_EQ(row["status"], "done");
    EXPECT_FALSE(page.contains("next_before")) << "one page only";

    auto one = send_keyed(HttpMethod::Get, "/api/v1/executions/run-7");
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(body_of(one).value("status", ""), "done");
    EXPECT_EQ(last_worker_request()["path"], "/runner/executions/run-7");

    // 128 characters is the longest id let through; 129 is refused in
    // ExecutionIdsAreCheckedBeforeTheWorker. The `detail` member, where the server's own errors
    // use `error`, shows that the answer is the worker's.
    auto unknown = send_keyed(HttpMethod::Get, "/api/v1/executions/" + std::string(128, 'r'));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(body_of(unknown), Json({ { "detail", "Execution not found: " + std::string(128, 'r') } }));
}

// A run record holds the run's events, and its output among them: one as deep as a request may carry is
// relayed whole. Only a reply nested past the worker's room is refused, as a reply that cannot be decoded.
TEST_F(RelayRoutesTest, RunRecordsHoldingDeepOutputsAreRelayedWhole)
{
    // Builds arrays inside arrays: a depth of 2 gives `[[]]`.
    auto const nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto const deepest = Json::parse(nested(json::MAX_NESTING_DEPTH));
    Json const run = { { "run_id", "run-deep" }, { "source", "test" },
        { "flow", { { "id", "deep" }, { "nodes", Json::array({ { { "id", "n1" }, { "type", "standin_output" }, { "params", { { "output", deepest } } } } }) } } } };
    ASSERT_EQ(call_worker(HttpMethod::Post, "/runner/run", run).status, 200);
    ASSERT_EQ(worker_run_end("run-deep").status, 200);

    auto one = send_keyed(HttpMethod::Get, "/api/v1/executions/run-deep");
    ASSERT_EQ(one.status, 200) << one.body.substr(0, 200);
    auto const record = body_of(one);
    auto const events = record.value("events", Json::array());
    auto const output = std::ranges::find_if(events, [](Json const& event) { return event.value("type", "") == "flow_output"; });
    // Must stop the test when no such event exists, because the next line dereferences the
    // iterator.
    ASSERT_NE(output, events.end()) << one.body.substr(0, 200);
    EXPECT_EQ((*output)["output"], deepest);

    // Sent as `text`, so the brackets travel inside a string and add no nesting to the scripting
    // request itself. One level above the limit is enough to be refused.
    script_worker("/runner/executions/r2", Json::array({ { { "status", 200 }, { "text", nested(WORKER_JSON_MAX_DEPTH + 1) } } }));
    auto past = send_keyed(HttpMethod::Get, "/api/v1/executions/r2");
    EXPECT_EQ(past.status, 502);
    EXPECT_EQ(error_of(past), "error decoding response body");
}

TEST_F(RelayRoutesTest, ExecutionListPassesTheQueryWithTheLastValueOfEachName)
{
    auto reply = send_keyed(HttpMethod::Get, "/api/v1/executions?limit=5&status=done&limit=7&q=a%20b%26c%3D");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto received = last_worker_request();
    EXPECT_EQ(received["path"], "/runner/executions");
    EXPECT_EQ(received["query"], Json({ { "limit", { "7" } }, { "q", { "a b&c=" } }, { "status", { "done" } } }));

    send_keyed(HttpMethod::Get, "/api/v1/executions/abc?limit=1");
    // The route for a single execution forwards no query at all.
    EXPECT_EQ(last_worker_request()["query"], Json::object());
}

TEST_F(RelayRoutesTest, ExecutionIdsAreCheckedBeforeTheWorker)
{
    // An encoded "/" stays inside its segment: the route is found and refuses the id.
    for (std::string const& id :
        { std::string(129, 'a'), std::string("a.b"), std::string("a%20b"), std::string("%C3%A9"), std::string("a%2Fb") }) {
        auto reply = send_keyed(HttpMethod::Get, "/api/v1/executions/" + id);
        EXPECT_EQ(reply.status, 400) << id;
        EXPECT_EQ(error_of(reply), "Invalid run_id") << id;
    }
    // The ids are refused before the worker is even checked, so a bad id cannot cause a worker to
    // be started.
    EXPECT_EQ(ensure_calls.load(), 0);
    EXPECT_TRUE(worker_requests().empty());
}

TEST_F(RelayRoutesTest, WorkerFailuresHaveFixedStatuses)
{
    std::vector<std::pair<HttpMethod, std::string>> const routes = {
        { HttpMethod::Post, "/run/f" },
        { HttpMethod::Get, "/api/v1/executions" },
        { HttpMethod::Get, "/api/v1/executions/r1" },
    };

    // With the check failing, even the body `not json` gets 503 and not 400, since the body is
    // parsed only after the check.
    ensure_failure = "Failed to spawn worker process: no such file";
    for (auto const& [method, path] : routes) {
        auto reply = send_keyed(method, path, method == HttpMethod::Post ? std::optional<std::string>("not json") : std::nullopt);
        EXPECT_EQ(reply.status, 503) << path;
        EXPECT_EQ(error_of(reply), "Failed to spawn worker process: no such file") << path;
    }

    // A worker that went away after the check: the request cannot be sent.
    ensure_failure.reset();
    // Reports success without looking at the worker, so the routes go on and meet the stopped one
    // when they send.
    ensure_worker = [this](WorkerState&) {
        ++ensure_calls;
        return Result<void> {};
    };
    worker->stop();
    for (auto const& [method, path] : routes) {
        // The body has to be valid now: with the check passing, `not json` would be refused with
        // 400 before anything was sent.
        auto reply = send_keyed(method, path, method == HttpMethod::Post ? std::optional<std::string>("{}") : std::nullopt);
        EXPECT_EQ(reply.status, 502) << path;
        EXPECT_TRUE(error_of(reply).starts_with("error sending request: ")) << path << ": " << reply.body;
    }
}
