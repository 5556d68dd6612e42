#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_routes_fixture.h"
#include "rest_api/rest_replies.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

class GatewayRoutesTest : public GatewayFixture {
protected:
    struct GatewayRoute {
        HttpMethod method;
        std::string path;
    };

    // `job_1` is well formed, so with the switch off it is refused with 403 and not as an invalid
    // id. The first entry is a GET, which the broken-switch check relies on through `front()`.
    static std::vector<GatewayRoute> gateway_routes()
    {
        return {
            { HttpMethod::Get, "/v1/models" },
            { HttpMethod::Post, "/v1/chat/completions" },
            { HttpMethod::Get, "/v1/chat/jobs" },
            { HttpMethod::Get, "/v1/chat/jobs/job_1" },
            { HttpMethod::Post, "/v1/images/generations" },
        };
    }

    // The body goes out with POST routes only. A GET is sent without one whatever the caller
    // passes, so one loop can hand the same body to the whole table.
    HttpResponse call(GatewayRoute const& route, std::string const& body = "{}")
    {
        return send_keyed(route.method, route.path,
            route.method == HttpMethod::Post ? std::optional<std::string>(body) : std::nullopt);
    }
};

}

TEST_F(GatewayRoutesTest, TheSwitchAndTheKeyComeFirst)
{
    ASSERT_TRUE(state->ai_api_enabled().set(false));
    // The gate answers before the worker is checked, so a worker that cannot start changes nothing.
    ensure_failure = "worker cannot start";
    for (auto const& route : gateway_routes()) {
        // The text is no JSON, so a POST answered 403 and not 400 shows that the switch is judged
        // before the body is parsed.
        auto reply = call(route, "not json");
        EXPECT_EQ(reply.status, 403) << route.path;
        EXPECT_EQ(error_of(reply), rest_api::AI_API_DISABLED_MESSAGE) << route.path;

        // The same route without the key, while the switch is still off: 401 in place of 403 means
        // the key is judged before the switch.
        auto unkeyed = request(route.method, route.path);
        if (route.method == HttpMethod::Post)
            unkeyed.body = "{}";
        auto refused = send(unkeyed);
        EXPECT_EQ(refused.status, 401) << route.path;
    }
    // Five routes, each sent with and without the key, make ten refusals, and none of them may
    // have cost a worker check.
    EXPECT_EQ(ensure_calls.load(), 0);

    // A broken switch counts as off.
    state->ai_api_enabled().break_for_testing();
    EXPECT_EQ(call(gateway_routes().front()).status, 403);
}

TEST_F(GatewayRoutesTest, RoutesReachTheWorkerEndpointOfTheSamePath)
{
    auto models = send_keyed(HttpMethod::Get, "/v1/models");
    ASSERT_EQ(models.status, 200) << models.body;
    EXPECT_EQ(body_of(models)["data"][0]["id"], "standin-chat");
    // Each model names its surface and the flow that answers for it, for the AI API tab's columns.
    auto const listed = body_of(models)["data"];
    // `listed` is const, and nlohmann's const `operator[]` must not be used for a missing member
    // or element. Hence this stop before the indexing, and `contains` ahead of each lookup in the
    // loop.
    ASSERT_TRUE(listed.is_array()) << models.body;
    for (auto const& model : listed) {
        EXPECT_TRUE(model.contains("surface") && model["surface"].is_string()) << model;
        EXPECT_TRUE(model.contains("zolta_flow") && model["zolta_flow"].is_string()) << model;
    }
    EXPECT_EQ(listed[0].value("surface", ""), "chat");
    EXPECT_EQ(listed[0].value("zolta_flow", ""), "chatgpt-ask");

    auto chat = send_keyed(HttpMethod::Post, "/v1/chat/completions",
        R"({"model":"gpt-web","messages":[{"role":"user","content":"hello there"}]})");
    ASSERT_EQ(chat.status, 200) << chat.body;
    EXPECT_EQ(chat.header("x-zolta-flow").value_or(""), "gpt-web");
    auto completion = body_of(chat);
    EXPECT_EQ(completion["choices"][0]["message"]["content"], "Stand-in answer to: hello there");

    auto jobs = send_keyed(HttpMethod::Get, "/v1/chat/jobs?limit=5");
    ASSERT_EQ(jobs.status, 200) << jobs.body;
    // The job exists because the chat above made it, so the chat has to be sent before the list is
    // asked for. An empty id would turn the next path into "/v1/chat/jobs/", hence the assert.
    auto const job_id = body_of(jobs)["data"][0].value("id", "");
    ASSERT_FALSE(job_id.empty()) << jobs.body;
    // The query string stays behind.
    EXPECT_EQ(last_worker_request()["path"], "/v1/chat/jobs");
    EXPECT_EQ(last_worker_request()["query"], Json::object());

    auto job = send_keyed(HttpMethod::Get, "/v1/chat/jobs/" + job_id);
    ASSERT_EQ(job.status, 200) << job.body;
    // Compared as parsed JSON, so the stored job must hold the same values as the chat's reply,
    // whatever the spacing of either text.
    EXPECT_EQ(body_of(job)["result"], completion);

    auto image = send_keyed(HttpMethod::Post, "/v1/images/generations", R"({"prompt":"a red fox"})");
    ASSERT_EQ(image.status, 200) << image.body;
    EXPECT_EQ(image.header("x-zolta-flow").value_or(""), "standin-image");
    EXPECT_EQ(body_of(image)["data"][0]["revised_prompt"], "a red fox");

    // The comparison covers order and number: five client calls give exactly five worker requests,
    // with no probe or repeat among them.
    std::vector<std::string> paths;
    for (auto const& received : worker_requests())
        paths.push_back(received.value("method", "") + " " + received.value("path", ""));
    EXPECT_EQ(paths, (std::vector<std::string> { "GET /v1/models", "POST /v1/chat/completions", "GET /v1/chat/jobs",
                         "GET /v1/chat/jobs/" + job_id, "POST /v1/images/generations" }));
}

TEST_F(GatewayRoutesTest, PostBodiesGainTheBoundProfilesBrowserSettings)
{
    auto cloak = profile_with("p-cloak", "cloak");
    // An override of false differs from no override: it has to reach the worker as `"headless":
    // false`, while the profiles that leave it unset forward no such member.
    cloak.headless_override = false;
    add_profile(cloak);
    auto ads = profile_with("p-ads", "adspower");
    ads.remote_profile_id = "r-1";
    add_profile(ads);
    add_profile(profile_with("p-upper", "Cloak"));

    struct Case {
        char const* name;
        std::optional<std::string> bound;
        std::string body;
        Json forwarded;
    };
    // The profile only fills in members the client left out. With `p-cloak` bound,
    // `{"browser_type":null,"model":"m"}` keeps its null and gains `profile_dir` and `headless`.
    // `p-upper` gets no folder, because "Cloak" is not "cloak".
    std::vector<Case> const cases = {
        { "no bound profile, empty body", std::nullopt, "", Json::object() },
        { "cloak profile, empty body", "p-cloak", "",
            { { "browser_type", "cloak" }, { "profile_dir", "/profiles/p-cloak" }, { "headless", false } } },
        { "the client's null wins", "p-cloak", R"({"browser_type":null,"model":"m"})",
            { { "browser_type", nullptr }, { "profile_dir", "/profiles/p-cloak" }, { "headless", false }, { "model", "m" } } },
        { "outside manager: remote id, no folder", "p-ads", "{}",
            { { "browser_type", "adspower" }, { "remote_profile_id", "r-1" } } },
        { "engine names are compared exactly", "p-upper", "{}", { { "browser_type", "Cloak" } } },
        { "a bound id that names no profile", "gone", R"({"model":"m"})", { { "model", "m" } } },
    };
    for (auto const& entry : cases) {
        ASSERT_TRUE(state->api_profile_id().set(entry.bound));
        for (std::string const path : { "/v1/chat/completions", "/v1/images/generations" }) {
            auto reply = send_keyed(HttpMethod::Post, path, entry.body);
            ASSERT_EQ(reply.status, 200) << entry.name << " " << path << ": " << reply.body;
            auto received = last_worker_request();
            // Equality of the whole object also catches a member too many, such as a folder sent
            // for the outside manager.
            EXPECT_EQ(received["body"], entry.forwarded) << entry.name << " " << path;
            EXPECT_EQ(received["content_type"], "application/json") << entry.name;
        }
    }

    // The list is only needed while a profile is bound.
    state->profiles().break_for_testing();
    // The last case left the id "gone" bound, so the profile list is still looked up and its
    // failure shows. Once the binding is cleared below, the same request passes although the list
    // stays broken.
    auto broken = send_keyed(HttpMethod::Post, "/v1/chat/completions", "{}");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(error_of(broken), "Failed to lock profiles");
    ASSERT_TRUE(state->api_profile_id().set(std::nullopt));
    EXPECT_EQ(send_keyed(HttpMethod::Post, "/v1/chat/completions", "{}").status, 200);
}

TEST_F(GatewayRoutesTest, PostBodiesMustBeJsonObjects)
{
    struct Case {
        char const* name;
        std::string body;
        std::string error_start;
    };
    // `{"model":` is nine characters long, so the parser gives up at column 10, just past the end.
    // The last case pins only the line number, as its expected text stops before the column's
    // value.
    std::vector<Case> const cases = {
        { "an array", "[1]", "Body must be a JSON object" },
        { "a string", "\"text\"", "Body must be a JSON object" },
        { "cut short", "{\"model\":", "parse error at line 1, column 10" },
        { "second line", "{\n  \"a\": tru }", "parse error at line 2, column" },
    };
    for (auto const& entry : cases) {
        for (std::string const path : { "/v1/chat/completions", "/v1/images/generations" }) {
            auto reply = send_keyed(HttpMethod::Post, path, entry.body);
            EXPECT_EQ(reply.status, 400) << entry.name << " " << path;
            EXPECT_TRUE(error_of(reply).starts_with(entry.error_start)) << entry.name << ": " << reply.body;
        }
    }
    EXPECT_TRUE(worker_requests().empty());

    // The worker is checked before the body is read.
    ensure_failure = "worker cannot start";
    // `[1]` would earn a 400 if it were read. No relayed call has been answered in this test yet,
    // which matters because a recent answer lets calls skip the check.
    auto reply = send_keyed(HttpMethod::Post, "/v1/chat/completions", "[1]");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(error_of(reply), "worker cannot start");

    // A body beyond the framework's limit never reaches the handler.
    ensure_failure.reset();
    int const checks_before = ensure_calls.load();
    // Two quotes around 2,097,152 letters make 2,097,154 bytes. The text is a valid JSON string,
    // so in the handler it would get the 400 for a body that is no object; 413 shows it was
    // stopped earlier.
    auto huge = send_keyed(HttpMethod::Post, "/v1/chat/completions", "\"" + std::string(2 * 1024 * 1024, 'x') + "\"");
    EXPECT_EQ(huge.status, 413);
    EXPECT_EQ(huge.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(ensure_calls.load(), checks_before);
}

TEST_F(GatewayRoutesTest, JobIdsAreCheckedBeforeEverythingElse)
{
    ASSERT_TRUE(state->ai_api_enabled().set(false));
    // 129 characters is one over the longest id accepted. The percent forms encode a space, a euro
    // sign and a slash; the encoded slash must stay inside the id's segment to be refused as a bad
    // id.
    for (std::string const& id : { std::string(129, 'j'), std::string("a.b"), std::string("a%20b"), std::string("%E2%82%AC"),
             std::string("a%2Fb") }) {
        auto reply = send_keyed(HttpMethod::Get, "/v1/chat/jobs/" + id);
        EXPECT_EQ(reply.status, 400) << id;
        EXPECT_EQ(error_of(reply), "Invalid job_id") << id;
    }
    // With the switch still off, 128 characters pass the id check and meet the next refusal, so
    // the limit is inclusive.
    EXPECT_EQ(send_keyed(HttpMethod::Get, "/v1/chat/jobs/" + std::string(128, 'j')).status, 403);

    ASSERT_TRUE(state->ai_api_enabled().set(true));
    auto longest = send_keyed(HttpMethod::Get, "/v1/chat/jobs/" + std::string(128, 'j'));
    EXPECT_EQ(longest.status, 404) << longest.body;
    // The nested `error.message` is the worker's own reply passed on, and the path recorded below
    // confirms that the id arrived whole.
    EXPECT_EQ(body_of(longest)["error"]["message"], "Chat job not found");
    EXPECT_EQ(last_worker_request()["path"], "/v1/chat/jobs/" + std::string(128, 'j'));
}

TEST_F(GatewayRoutesTest, WorkerRepliesAndTheFlowHeader)
{
    struct Case {
        char const* name;
        Json scripted;
        int status;
        std::string body;
        std::optional<std::string> flow;
    };
    // Replies are compared as text, so member order counts: `object`, `choices`, `id` from the
    // worker come back as `choices`, `id`, `object`, the name order in which nlohmann's default
    // object keeps its keys.
    std::vector<Case> const cases = {
        { "an error status with JSON is relayed with the header",
            { { "status", 404 }, { "body", { { "error", { { "message", "no model" } } } } }, { "headers", { { "x-zolta-flow", "flow-a" } } } },
            404, R"({"error":{"message":"no model"}})", "flow-a" },
        { "members come back sorted",
            { { "text", R"({"object":"chat.completion","choices":[],"id":"c1"})" }, { "content_type", "application/json" } },
            200, R"({"choices":[],"id":"c1","object":"chat.completion"})", std::nullopt },
        { "a header with a byte above 0x7E is left out",
            { { "body", { { "ok", true } } }, { "headers", { { "x-zolta-flow", "fl\xC3\xB6w" } } } }, 200, R"({"ok":true})",
            std::nullopt },
        { "an event stream is no JSON reply, and carries no header",
            { { "text", "data: {\"a\":1}\n\ndata: [DONE]\n\n" }, { "content_type", "text/event-stream" },
                { "headers", { { "x-zolta-flow", "flow-b" } } } },
            502, R"({"error":"error decoding response body"})", std::nullopt },
        { "a worker status beyond the usual range keeps its number",
            { { "status", 599 }, { "body", Json::array() } }, 599, "[]", std::nullopt },
    };
    for (auto const& entry : cases) {
        script_worker("/v1/chat/completions", Json::array({ entry.scripted }));
        auto reply = send_keyed(HttpMethod::Post, "/v1/chat/completions", "{}");
        EXPECT_EQ(reply.status, entry.status) << entry.name;
        EXPECT_EQ(reply.body, entry.body) << entry.name;
        // Both sides are optionals, so `std::nullopt` demands that the header be absent; an empty
        // value would fail.
        EXPECT_EQ(reply.header("x-zolta-flow"), entry.flow) << entry.name;
    }

    // The GET routes relay the same way but copy no header.
    script_worker("/v1/models", Json::array({ { { "body", { { "b", 1 }, { "a", 2 } } }, { "headers", { { "x-zolta-flow", "f" } } } } }));
    auto models = send_keyed(HttpMethod::Get, "/v1/models");
    EXPECT_EQ(models.body, R"({"a":2,"b":1})");
    EXPECT_FALSE(models.header("x-zolta-flow"));
}

TEST_F(GatewayRoutesTest, AWorkerThatCannotBeReached)
{
    // The message has letters outside ASCII, so the comparison below also shows that it survives
    // the JSON reply unchanged.
    ensure_failure = "Bộ chạy flow (worker) không khởi động được sau 30 giây.";
    for (auto const& route : gateway_routes()) {
        auto reply = call(route);
        EXPECT_EQ(reply.status, 503) << route.path;
        EXPECT_EQ(error_of(reply), *ensure_failure) << route.path;
    }

    ensure_failure.reset();
    // This check reports success and starts nothing, so calls get past it and fail at the
    // connection: 502 in place of 503. Checking again after the refusal cannot help either, and
    // the call must still end with an answer.
    ensure_worker = [](WorkerState&) { return Result<void> {}; };
    worker->stop();
    for (auto const& route : gateway_routes()) {
        auto reply = call(route);
        EXPECT_EQ(reply.status, 502) << route.path;
        EXPECT_TRUE(error_of(reply).starts_with("error sending request: ")) << route.path << ": " << reply.body;
        EXPECT_FALSE(reply.header("x-zolta-flow")) << route.path;
    }
}

TEST_F(GatewayRoutesTest, TheWorkerIsCheckedWhenItHasNotAnsweredLatelyOrRefusesTheConnection)
{
    restart_worker_when_checked();
    // The first call checks the worker; the calls right after its answer go straight to it.
    for (auto const& route : gateway_routes())
        EXPECT_LT(call(route).status, 500) << route.path;
    EXPECT_EQ(ensure_calls.load(), 1);

    // A worker that has gone since: the refused connection checks it, the check starts it again, and the call
    // is sent once more, since nothing of it had reached anyone. GET and POST routes recover alike.
    for (auto const& route : { GatewayRoute { HttpMethod::Get, "/v1/models" }, GatewayRoute { HttpMethod::Post, "/v1/chat/completions" } }) {
        worker->stop();
        int const checks_before = ensure_calls.load();
        // One body serves both routes: `call` drops it for the GET. The worker answered a moment
        // ago, so the call is sent without a check first, and the refusal then adds exactly one.
        auto reply = call(route, R"({"model":"m","prompt":"p","messages":[{"role":"user","content":"hi"}]})");
        EXPECT_LT(reply.status, 500) << route.path << ": " << reply.body;
        EXPECT_EQ(ensure_calls.load(), checks_before + 1) << route.path;
    }
}
