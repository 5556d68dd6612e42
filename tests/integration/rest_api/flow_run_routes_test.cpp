#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/document_memory.h"
#include "flows/flow_files.h"
#include "rest_api/flow_run_support.h"
#include "rest_api/route_table.h"
#include "rest_server_fixture.h"
#include "support/document_budget_limit.h"
#include "support/folder_files.h"
#include "support/raw_connection.h"
#include "support/timing_slack.h"
#include "worker/worker_lines.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

Json flow_of(Json nodes, Json script = Json::object())
{
    return { { "id", "f" }, { "nodes", std::move(nodes) }, { "__standin", std::move(script) } };
}

Json node(std::string type, Json params = Json::object())
{
    return { { "id", type + "_node" }, { "type", std::move(type) }, { "params", std::move(params) } };
}

class FlowRunRoutesTest : public ServingRestServerFixture {
protected:
    // Polls a flow job until it has ended; REST clients have no other way to learn it.
    Json wait_for_job(std::string const& id)
    {
        auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while (std::chrono::steady_clock::now() < deadline) {
            auto job = body_of(get("/api/v1/flow-jobs/" + id));
            if (job.value("status", "") == "completed" || job.value("status", "") == "error")
                return job;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "job " << id << " did not end";
        return nullptr;
    }
};

// A stand-in worker that gives a reader up after five seconds in which it read nothing.
class StalledReaderRelayTest : public FlowRunRoutesTest {
protected:
    void SetUp() override
    {
        worker_environment["QUORVEX_STANDIN_WRITE_WAIT_MS"] = "5000";
        FlowRunRoutesTest::SetUp();
    }
};

}

TEST_F(FlowRunRoutesTest, SynchronousRunSendsTheRunRequestAndAnswersTheOutcome)
{
    write_user_flow("echo", flow_of(Json::array({ node("standin_echo") })));
    struct Case {
        char const* name;
        Json body;
        Json expected_members; // members the worker must have received
        std::vector<std::string> absent;
    };
    std::vector<Case> const cases = {
        { "empty body: current profile's settings, nothing else", Json::object(),
            { { "source", "rest" } }, { "vars", "profile_id", "keep_tab" } },
        { "inputs, profile and keep_tab", { { "inputs", { { "prompt", "hi" } } }, { "profile_id", "nobody" }, { "options", { { "keep_tab", false } } } },
            { { "vars", { { "prompt", "hi" } } }, { "profile_id", "nobody" }, { "keep_tab", false } },
            { "profile_dir", "browser_type" } },
        { "inputs as a string, null profile, empty options", { { "inputs", "plain" }, { "profile_id", nullptr }, { "options", Json::object() } },
            { { "vars", "plain" } }, { "profile_id", "keep_tab" } },
        { "the API document's profileId is read, its other camelCase names are not",
            { { "profileId", "p" }, { "vars", 1 }, { "inputs", nullptr } }, { { "profile_id", "p" } }, { "vars" } },
        { "profile_id wins over profileId", { { "profile_id", "snake" }, { "profileId", "camel" } }, { { "profile_id", "snake" } }, {} },
        { "a null profile_id counts as absent", { { "profile_id", nullptr }, { "profileId", "camel" } }, { { "profile_id", "camel" } }, {} },
    };
    for (auto const& entry : cases) {
        auto reply = post_json("/api/v1/flows/echo/run", entry.body);
        ASSERT_EQ(reply.status, 200) << entry.name << ": " << reply.body;
        auto answer = body_of(reply);
        // Read in document order: the record's members keep their declared order on the wire.
        auto ordered = nlohmann::ordered_json::parse(reply.body, nullptr, false);
        std::vector<std::string> keys;
        for (auto const& [key, value] : ordered.items())
            keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string> { "runId", "flowId", "status", "success", "output", "durationMs", "error" }));
        EXPECT_EQ(answer["status"], "completed") << entry.name;
        EXPECT_TRUE(answer["runId"].get<std::string>().starts_with("api_echo_")) << entry.name;
        auto const& sent = answer["output"];
        EXPECT_EQ(sent["run_id"], answer["runId"]) << entry.name;
        for (auto const& [key, value] : entry.expected_members.items())
            EXPECT_EQ(sent.value(key, Json()), value) << entry.name << ": " << key;
        for (auto const& key : entry.absent)
            EXPECT_FALSE(sent.contains(key)) << entry.name << ": " << key;
    }
    // Without a profile id the current profile's settings go along.
    auto sent = body_of(post_json("/api/v1/flows/echo/run", Json::object()))["output"];
    EXPECT_TRUE(sent.contains("profile_dir"));
    EXPECT_TRUE(sent.contains("browser_type"));
}

TEST_F(FlowRunRoutesTest, SynchronousRunOutcomes)
{
    write_user_flow("recovers", flow_of(Json::array({
        { { "id", "bad" }, { "type", "standin_fail" }, { "params", { { "error", "first try failed" } } }, { "on_error", "ok" } },
        { { "id", "ok" }, { "type", "standin_output" }, { "params", { { "output", { { "answer", 42 } } } } } },
    })));
    write_user_flow("fails", flow_of(Json::array({ node("standin_fail", { { "error", "boom" } }) })));
    write_user_flow("no-newline", flow_of(Json::array({ node("standin_output", { { "output", 1 } }) }), { { "no_final_newline", true } }));
    write_user_flow("refused", flow_of(Json::array(), { { "status", 500 }, { "body", { { "detail", "nope" } } } }));

    auto recovers = body_of(post_json("/api/v1/flows/recovers/run", Json::object()));
    EXPECT_EQ(recovers["status"], "completed");
    EXPECT_EQ(recovers["success"], true);
    EXPECT_EQ(recovers["output"], Json({ { "answer", 42 } }));
    EXPECT_EQ(recovers["error"], "first try failed");

    auto fails = body_of(post_json("/api/v1/flows/fails/run", Json::object()));
    EXPECT_EQ(fails["status"], "error");
    EXPECT_EQ(fails["success"], false);
    EXPECT_EQ(fails["error"], "boom");

    // The final "flow_done" line lacks its newline and is not read.
    auto no_newline = body_of(post_json("/api/v1/flows/no-newline/run", Json::object()));
    EXPECT_EQ(no_newline["status"], "error");
    EXPECT_EQ(no_newline["output"], 1);
    EXPECT_TRUE(no_newline["error"].is_null());

    auto refused = post_json("/api/v1/flows/refused/run", Json::object());
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(body_of(refused)["error"], R"(Worker error: {"detail":"nope"})");
}

TEST_F(FlowRunRoutesTest, RefusalsBeforeTheWorker)
{
    write_user_flow("broken", Json::object());
    write_text(state->user_flows_dir() / "broken.json", "{not json");
    write_user_flow("good", flow_of(Json::array()));
    std::string const too_long(1000, 'a');
    struct Case {
        char const* name;
        std::string path;
        std::optional<std::string> content_type;
        std::string body;
        int status;
        std::optional<std::string> error;
    };
    std::vector<Case> const cases = {
        { "dot in the id", "/api/v1/flows/a.b/run", "application/json", "{}", 400,
            "Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed" },
        { "space in the id, streamed", "/api/v1/flows/a%20b/stream", "application/json", "{}", 400, "Invalid flow ID" },
        { "accent in the id, job", "/api/v1/flows/caf%C3%A9/queue", "application/json", "{}", 400, "Invalid flow ID" },
        { "id too long for a file name", "/api/v1/flows/" + too_long + "/run", "application/json", "{}", 400, std::string(flows::FLOW_ID_TOO_LONG) },
        { "id too long, streamed", "/api/v1/flows/" + too_long + "/stream", "application/json", "{}", 400, std::string(flows::FLOW_ID_TOO_LONG) },
        { "id too long, job", "/api/v1/flows/" + too_long + "/queue", "application/json", "{}", 400, std::string(flows::FLOW_ID_TOO_LONG) },
        { "missing flow", "/api/v1/flows/missing/run", "application/json", "{}", 404, "Flow not found: missing" },
        { "missing flow, streamed", "/api/v1/flows/missing/stream", "application/json", "{}", 404, "Flow not found: missing" },
        { "unparsable flow", "/api/v1/flows/broken/run", "application/json", "{}", 500, std::nullopt },
        { "no JSON content type", "/api/v1/flows/good/run", std::nullopt, "{}", 415, std::nullopt },
        { "body not JSON", "/api/v1/flows/good/run", "application/json", "{", 400, std::nullopt },
        { "profile_id not a string", "/api/v1/flows/good/run", "application/json", R"({"profile_id":5})", 422, std::nullopt },
        { "profileId not a string", "/api/v1/flows/good/queue", "application/json", R"({"profileId":["p"]})", 422, std::nullopt },
        { "keep_tab not a boolean", "/api/v1/flows/good/stream", "application/json", R"({"options":{"keep_tab":"no"}})", 422, std::nullopt },
    };
    for (auto const& entry : cases) {
        auto built = request(HttpMethod::Post, entry.path);
        if (entry.content_type)
            built.set_header("Content-Type", *entry.content_type);
        built.body = entry.body;
        auto reply = send(built);
        EXPECT_EQ(reply.status, entry.status) << entry.name << ": " << reply.body;
        if (entry.error) {
            EXPECT_EQ(reply.header("content-type").value_or(""), "application/json") << entry.name;
            EXPECT_EQ(body_of(reply), Json({ { "error", *entry.error } })) << entry.name;
        }
    }

    ensure_worker = [](WorkerState&) -> Result<void> { return fail(std::string(WORKER_START_FAILED_MESSAGE)); };
    auto reply = post_json("/api/v1/flows/good/run", Json::object());
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(body_of(reply)["error"], std::string(WORKER_START_FAILED_MESSAGE));
    // A streamed run answers before its stream starts, with the same refusal.
    auto streamed = post_json("/api/v1/flows/good/stream", Json::object());
    EXPECT_EQ(streamed.status, 503);
    EXPECT_EQ(streamed.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(body_of(streamed), Json({ { "error", std::string(WORKER_START_FAILED_MESSAGE) } }));
}

// A run may hand a client's input back as its output: an output as deep as a request may carry is answered
// whole, by the run, the stream and the job alike. A line past the room of the worker's JSON, in its nesting or
// its length, or holding a number beyond a double, ends the run as failed with a message that its output could
// not be read, never as a success without its output.
TEST_F(FlowRunRoutesTest, DeepOutputsAreAnsweredAndLinesPastTheRoomFailTheRun)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    auto const nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The deepest input a request takes: the body's own level and the input's.
    auto const deepest_input = Json::parse(nested(json::MAX_NESTING_DEPTH - 1));
    write_user_flow("echo", flow_of(Json::array({ node("standin_echo") })));
    write_user_flow("past", flow_of(Json::array({ node("standin_output", { { "output", 1 } }) }),
                                { { "bad_line", R"({"type":"flow_output","output":)" + nested(WORKER_JSON_MAX_DEPTH) + "}" } }));
    write_user_flow("long", flow_of(Json::array({ node("standin_output", { { "output", 1 } }) }),
                                { { "long_line_bytes", WORKER_LINE_MAX_BYTES + 1 } }));
    write_user_flow("huge", flow_of(Json::array({ node("standin_output", { { "output", 1 } }) }),
                                { { "bad_line", R"({"type":"flow_output","output":1e400})" } }));
    std::string const nested_past = "The run's output could not be read: recursion limit exceeded";
    std::string const too_long = unreadable_run_output(worker_line_too_long_reason());
    std::string const huge = "The run's output could not be read: number overflow parsing '1e400'";

    auto echoed = post_json("/api/v1/flows/echo/run", { { "inputs", deepest_input } });
    ASSERT_EQ(echoed.status, 200) << echoed.body.substr(0, 200);
    auto answer = body_of(echoed);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["status"], "completed");
    EXPECT_EQ(answer["output"]["vars"], deepest_input);

    auto job = body_of(post_json("/api/v1/flows/echo/queue", { { "inputs", deepest_input } }));
    auto finished = wait_for_job(job["id"]);
    EXPECT_EQ(finished["status"], "completed");
    EXPECT_EQ(finished["output"]["vars"], deepest_input);

    struct Case {
        char const* flow;
        std::string const& error;
    };
    for (auto const& [flow, error] : { Case { "past", nested_past }, Case { "long", too_long }, Case { "huge", huge } }) {
        auto const path = fmt::format("/api/v1/flows/{}/", flow);
        auto run = body_of(post_json(path + "run", Json::object()));
        EXPECT_EQ(run["success"], false) << flow;
        EXPECT_EQ(run["status"], "error") << flow;
        EXPECT_TRUE(run["output"].is_null()) << flow;
        EXPECT_EQ(run["error"], error) << flow;

        auto stream = post_json(path + "stream", Json::object());
        EXPECT_EQ(stream.status, 200) << flow;
        EXPECT_EQ(stream.body, "data: " + Json({ { "error", { { "message", error } } } }).dump() + "\n\ndata: [DONE]\n\n") << flow;

        auto failed_job = wait_for_job(body_of(post_json(path + "queue", Json::object()))["id"]);
        EXPECT_EQ(failed_job["status"], "error") << flow;
        EXPECT_EQ(failed_job["error"], error) << flow;
    }
}

// Text a worker scraped may hold a surrogate escape cut from its pair: the output reads it as U+FFFD, as it reads
// invalid UTF-8, and the run succeeds with its output.
TEST_F(FlowRunRoutesTest, ALoneSurrogateInTheOutputReadsAsTheReplacementCharacter)
{
    // The only output of the run is the line the worker passes on.
    write_user_flow("scraped", flow_of(Json::array({ node("standin_delay", { { "ms", 0 } }) }),
                                   { { "bad_line", R"({"type":"flow_output","output":"cut \ud800 pair"})" } }));
    auto run = body_of(post_json("/api/v1/flows/scraped/run", Json::object()));
    EXPECT_EQ(run["success"], true) << run.dump();
    EXPECT_EQ(run["output"], "cut \xEF\xBF\xBD pair") << run.dump();
}

// Runs whose outputs are large, several at once while another holder keeps the budget of documents past its limit:
// the run, the stream and the job each wait for room as long as they run, and each answers its whole output; none
// is told to try again later.
TEST_F(FlowRunRoutesTest, RunsWithLargeOutputsWaitForRoomAndAllAnswerTheirOutput)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    constexpr std::size_t MIB = 1024 * 1024;
    DocumentBudgetLimit const budget(8 * MIB);
    constexpr std::size_t OUTPUT_BYTES = 3 * MIB;
    write_user_flow("large", flow_of(Json::array({ node("standin_large_output", { { "bytes", OUTPUT_BYTES } }) })));

    auto holder = std::make_unique<DocumentMemory>();
    ASSERT_TRUE(holder->take(9 * MIB, false));
    std::vector<std::future<zolta::HttpResponse>> runs;
    std::vector<std::future<zolta::HttpResponse>> streams;
    for (int index = 0; index < 3; ++index) {
        runs.push_back(std::async(std::launch::async, [this] { return post_json("/api/v1/flows/large/run", Json::object()); }));
        streams.push_back(std::async(std::launch::async, [this] { return post_json("/api/v1/flows/large/stream", Json::object()); }));
    }
    auto const job = body_of(post_json("/api/v1/flows/large/queue", Json::object()));
    // Once some wait in line for room, the holder lets go.
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (document_budget().waiting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(document_budget().waiting(), 0u);
    holder.reset();

    for (auto& run : runs) {
        auto const reply = run.get();
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
        auto const answer = body_of(reply);
        EXPECT_EQ(answer["success"], true) << answer.value("error", Json()).dump();
        EXPECT_EQ(answer["output"]["response"].get_ref<std::string const&>().size(), OUTPUT_BYTES);
    }
    for (auto& stream : streams) {
        auto const reply = stream.get();
        ASSERT_EQ(reply.status, 200);
        auto const closing = reply.body.find("\"x_formatted\":\"" + std::string(OUTPUT_BYTES, 'x') + "\"");
        EXPECT_NE(closing, std::string::npos) << reply.body.substr(0, 300);
        EXPECT_TRUE(reply.body.ends_with("data: [DONE]\n\n"));
    }
    auto const finished = wait_for_job(job["id"]);
    EXPECT_EQ(finished["status"], "completed") << finished.dump().substr(0, 300);
    EXPECT_EQ(document_budget().held(), 0u);
}

// A large output waits in a file, not in memory, from the run's end until its client has read the answer, however
// slowly it reads; the file goes with the answer.
TEST_F(FlowRunRoutesTest, ALargeOutputWaitsInAFileWhileItsClientReadsSlowly)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    constexpr std::size_t OUTPUT_BYTES = OUTPUT_SPOOL_PAST_BYTES + 1024 * 1024;
    write_user_flow("large", flow_of(Json::array({ node("standin_large_output", { { "bytes", OUTPUT_BYTES } }) })));
    auto const spooled = [&] { return files_in(rest_api::incoming_bodies_dir(*state)); };

    auto const port = api->listening_port().value_or(0);
    auto connection = RawConnection::open(port, 4096);
    ASSERT_TRUE(connection);
    std::string const body = "{}";
    ASSERT_TRUE(connection->send(fmt::format("POST /api/v1/flows/large/run HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                             "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        port, body.size(), body)));
    auto const head = connection->read_until("\r\n\r\n", EVENT_PATIENCE);
    ASSERT_TRUE(head) << connection->last_failure();
    ASSERT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
    auto const length_at = head->find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos) << *head;
    auto const length = std::stoull(head->substr(length_at + 16));
    auto const first = connection->read_exactly(64 * 1024, EVENT_PATIENCE);
    ASSERT_TRUE(first);
    // The client has read a little: the output is in a file, and nothing of it is held in memory.
    EXPECT_EQ(spooled(), 1u);
    EXPECT_LT(document_budget().held(), 1024u * 1024);
    auto const rest = connection->read_exactly(length - first->size(), EVENT_PATIENCE);
    ASSERT_TRUE(rest) << connection->last_failure();
    auto const answer = Json::parse(*first + *rest);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["output"]["response"].get_ref<std::string const&>().size(), OUTPUT_BYTES);
    EXPECT_EQ(answer["runId"].get<std::string>().substr(0, 10), "api_large_");
    // Gone with the answer.
    auto const gone = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (spooled() > 0 && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(spooled(), 0u);
}

// The run's body (the flow and what goes with it) is held on the budget of documents only until the worker has it;
// the run then goes on without it.
TEST_F(FlowRunRoutesTest, TheRunsBodyIsHeldOnlyUntilTheWorkerHasIt)
{
    constexpr std::size_t PADDING_BYTES = 3 * 1024 * 1024;
    write_user_flow("padded",
        flow_of(Json::array({ node("standin_delay", { { "padding", std::string(PADDING_BYTES, 'p') } }), node("standin_hang") }),
            { { "delay_ms", scaled(std::chrono::milliseconds(3000)).count() } }));
    auto run = std::async(std::launch::async, [this] { return post_json("/api/v1/flows/padded/run", Json::object()); });
    // While the worker has not begun to answer (it waits three seconds before it does), the body is held, and
    // charged: for a second and more, far longer than reading the flow takes.
    auto const held_deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    std::optional<std::chrono::steady_clock::time_point> held_since;
    while (std::chrono::steady_clock::now() < held_deadline) {
        auto const now = std::chrono::steady_clock::now();
        if (document_budget().held() < PADDING_BYTES)
            held_since.reset();
        else if (!held_since)
            held_since = now;
        if (held_since && now - *held_since > std::chrono::seconds(1))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(held_since) << "the run's body was not held while the worker had not answered";
    EXPECT_GT(std::chrono::steady_clock::now() - *held_since, std::chrono::seconds(1));
    // Once the run has begun, nothing of it is held while the run goes on.
    auto const released_deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (document_budget().held() > 0 && std::chrono::steady_clock::now() < released_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(document_budget().held(), 0u);
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the run has ended";
    worker_calls.request_stop();
}

TEST_F(FlowRunRoutesTest, UserFlowsComeBeforeBuiltInOnes)
{
    write_text(bundled_flows_dir() / "shared.json", flow_of(Json::array({ node("standin_output", { { "output", "built-in" } }) })).dump());
    write_user_flow("shared", flow_of(Json::array({ node("standin_output", { { "output", "user" } }) })));
    EXPECT_EQ(body_of(post_json("/api/v1/flows/shared/run", Json::object()))["output"], "user");
    std::filesystem::remove(state->user_flows_dir() / "shared.json");
    EXPECT_EQ(body_of(post_json("/api/v1/flows/shared/run", Json::object()))["output"], "built-in");
}

TEST_F(FlowRunRoutesTest, StreamedRunRelaysTextAndClosesWithTheFinalOutput)
{
    write_user_flow("talk", flow_of(Json::array({ node("standin_text", { { "deltas", { "Xin ", "chào|" } } }) })));
    auto reply = post_json("/api/v1/flows/talk/stream", { { "inputs", { { "response_format", "markdown" } } } });
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type").value_or(""), "text/event-stream");
    EXPECT_EQ(reply.header("cache-control").value_or(""), "no-cache");
    EXPECT_EQ(reply.header("x-accel-buffering").value_or(""), "no");

    std::vector<std::string> frames;
    std::string_view rest = reply.body;
    while (!rest.empty()) {
        auto end = rest.find("\n\n");
        ASSERT_NE(end, std::string_view::npos) << reply.body;
        frames.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 2);
    }
    ASSERT_EQ(frames.size(), 4u) << reply.body;
    auto first = Json::parse(frames[0].substr(6));
    EXPECT_TRUE(first["id"].get<std::string>().starts_with("stream_talk_"));
    EXPECT_EQ(first["choices"][0]["delta"]["content"], "Xin ");
    EXPECT_EQ(Json::parse(frames[1].substr(6))["choices"][0]["delta"]["content"], "chào|");
    auto closing = Json::parse(frames[2].substr(6));
    EXPECT_EQ(closing["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(closing["x_formatted"], "Xin chào|");
    EXPECT_EQ(closing["x_format"], "markdown");
    EXPECT_EQ(frames[3], "data: [DONE]");
}

TEST_F(FlowRunRoutesTest, StreamedRunEndings)
{
    write_user_flow("fails", flow_of(Json::array({ node("standin_fail", { { "error", "boom" } }) })));
    write_user_flow("cut", flow_of(Json::array({ node("standin_text", { { "deltas", { "a", "b", "c" } } }) }), { { "end_after", 3 } }));

    auto failed = post_json("/api/v1/flows/fails/stream", Json::object());
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, "data: {\"error\":{\"message\":\"boom\"}}\n\ndata: [DONE]\n\n");

    auto cut = post_json("/api/v1/flows/cut/stream", Json::object());
    EXPECT_EQ(cut.status, 200);
    EXPECT_NE(cut.body.find("\"content\":\"a\""), std::string::npos) << cut.body;
    EXPECT_EQ(cut.body.find("[DONE]"), std::string::npos) << cut.body;
}

// A run the worker does not take is answered before any stream starts, with the same status and JSON error as
// the synchronous route gives: the client keeps the status instead of finding the refusal in a frame.
TEST_F(FlowRunRoutesTest, StreamedRunRefusedByTheWorkerIsAnErrorReply)
{
    write_user_flow("busy", flow_of(Json::array(), { { "status", 409 }, { "body", "busy" } }));
    // A refusal whose body breaks off is quoted as far as it came.
    write_user_flow("cut", flow_of(Json::array(), { { "status", 500 }, { "body", "queue is full, retry later" }, { "refusal_cut_after", 13 } }));
    auto unreviewed = flow_of(Json::array(), { { "refuse", "flow_review_required" } });
    unreviewed["id"] = "unreviewed";
    write_user_flow("unreviewed", unreviewed);
    write_user_flow("talk", flow_of(Json::array({ node("standin_text", { { "deltas", { "hi" } } }) })));
    auto const review = R"(Worker error: {"detail":{"code":"flow_review_required","flow_id":"unreviewed"}})";
    struct Case {
        char const* flow;
        std::string error;
    };
    for (auto const& entry : std::vector<Case> { { "busy", "Worker error: busy" }, { "cut", "Worker error: queue is full" }, { "unreviewed", review } }) {
        for (char const* route : { "stream", "run" }) {
            auto reply = post_json(fmt::format("/api/v1/flows/{}/{}", entry.flow, route), Json::object());
            EXPECT_EQ(reply.status, 502) << entry.flow << " " << route << ": " << reply.body;
            EXPECT_EQ(reply.header("content-type").value_or(""), "application/json") << entry.flow << " " << route;
            EXPECT_EQ(body_of(reply), Json({ { "error", entry.error } })) << entry.flow << " " << route;
        }
    }

    // A worker that is not there once it was found running: nothing listens on its port.
    ensure_worker = [](WorkerState&) -> Result<void> { return {}; };
    worker.reset();
    auto unreachable = post_json("/api/v1/flows/talk/stream", Json::object());
    EXPECT_EQ(unreachable.status, 502);
    EXPECT_EQ(unreachable.header("content-type").value_or(""), "application/json");
    auto const error = body_of(unreachable).value("error", "");
    EXPECT_TRUE(error.starts_with("Worker connection failed: ")) << unreachable.body;
}

// The streamed run waits for the worker's start before it answers; the wait holds a thread of the handler pool,
// never an event loop, so the server answers other requests meanwhile.
TEST_F(FlowRunRoutesTest, AStreamedRunWaitingForTheWorkerHoldsNoEventLoop)
{
    write_user_flow("talk", flow_of(Json::array({ node("standin_text", { { "deltas", { "hi" } } }) })));
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> waiting;
    auto started_waiting = waiting.get_future();
    ensure_worker = [released, &waiting](WorkerState& worker_state) {
        waiting.set_value();
        released.wait();
        return ensure_worker_running(worker_state);
    };
    struct ReleaseOnExit {
        std::promise<void>& release;
        bool done { false };
        ~ReleaseOnExit()
        {
            if (!done)
                release.set_value();
        }
    } release_on_exit { release };

    auto streamed = std::async(std::launch::async, [this] { return post_json("/api/v1/flows/talk/stream", Json::object()); });
    ASSERT_EQ(started_waiting.wait_for(EVENT_PATIENCE), std::future_status::ready);
    for (int round = 0; round < 8; ++round)
        EXPECT_EQ(get("/api/v1/health").status, 200);
    EXPECT_EQ(streamed.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before the worker was up";

    release_on_exit.done = true;
    release.set_value();
    auto reply = streamed.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type").value_or(""), "text/event-stream");
    EXPECT_NE(reply.body.find("\"content\":\"hi\""), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("data: [DONE]"), std::string::npos) << reply.body;
}

TEST_F(FlowRunRoutesTest, AQuietStreamWhoseRequestEndsWithAnExtraLineEndReachesItsEnd)
{
    // Quiet for longer than a connection may idle between requests, after a request whose body is followed by
    // one more line end, as some clients send.
    write_user_flow("quiet", flow_of(Json::array({ node("standin_delay", { { "ms", 6000 } }),
        node("standin_text", { { "deltas", { "late" } } }) })));
    auto const port = api->listening_port().value_or(0);
    auto client = RawConnection::open(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("POST /api/v1/flows/quiet/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}\r\n"));
    auto head = client->read_until("\r\n\r\n", EVENT_PATIENCE);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
    auto body = client->read_chunked_body(EVENT_PATIENCE);
    ASSERT_TRUE(body) << "the stream ended before its run";
    EXPECT_NE(body->find("\"content\":\"late\""), std::string::npos) << *body;
    EXPECT_TRUE(body->ends_with("data: [DONE]\n\n")) << *body;
}

TEST_F(FlowRunRoutesTest, AClientThatLeavesDoesNotShortenTheRun)
{
    write_user_flow("slow", flow_of(Json::array({ node("standin_text", { { "deltas", { "first" } } }),
        node("standin_delay", { { "ms", 300 } }), node("standin_text", { { "deltas", { "second" } } }) })));
    auto built = request(HttpMethod::Post, "/api/v1/flows/slow/stream");
    built.set_json_body(Json::object());
    std::string received;
    auto reply = http_send_streaming(built, [&](std::string_view chunk) {
        received.append(chunk);
        return received.find("\n\n") == std::string::npos ? ReadControl::Continue : ReadControl::Stop;
    });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::Cancelled);
    auto run_id = Json::parse(received.substr(6, received.find("\n\n") - 6))["id"].get<std::string>();

    auto ended = state->worker_client().get(fmt::format("/__standin/runs/{}/wait?timeout_ms={}", run_id, EVENT_PATIENCE.count()));
    ASSERT_TRUE(ended) << ended.error().message;
    ASSERT_EQ(ended->status, 200) << ended->body;
    EXPECT_EQ(Json::parse(ended->body)["status"], "done");
}

TEST_F(FlowRunRoutesTest, FlowJobs)
{
    EXPECT_EQ(get("/api/v1/flow-jobs").body, "[]");
    write_user_flow("job", flow_of(Json::array({ node("standin_echo") })));
    write_user_flow("fails", flow_of(Json::array({ node("standin_fail", { { "error", "boom" } }) })));

    auto accepted = post_json("/api/v1/flows/job/queue",
        { { "inputs", { { "x", 1 } } }, { "profile_id", "nobody" }, { "options", { { "keep_tab", true } } } });
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    auto job = body_of(accepted);
    EXPECT_EQ(job["id"], "fj_1");
    EXPECT_EQ(job["status"], "queued");
    EXPECT_EQ(job["createdAt"], job["updatedAt"]);
    EXPECT_EQ(job["profileId"], "nobody");

    auto done = wait_for_job("fj_1");
    EXPECT_EQ(done["status"], "completed");
    EXPECT_TRUE(done["error"].is_null());
    EXPECT_TRUE(done["durationMs"].is_number_unsigned());
    auto const& sent = done["output"];
    EXPECT_EQ(sent["run_id"], "fjob_fj_1");
    EXPECT_EQ(sent["vars"], Json({ { "x", 1 } }));
    EXPECT_FALSE(sent.contains("keep_tab"));

    ASSERT_EQ(post_json("/api/v1/flows/fails/queue", Json::object()).status, 202);
    auto failed = wait_for_job("fj_2");
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["error"], "boom");

    ensure_worker = [](WorkerState&) -> Result<void> { return fail("worker cannot start"); };
    ASSERT_EQ(post_json("/api/v1/flows/job/queue", Json::object()).status, 202);
    auto not_started = wait_for_job("fj_3");
    EXPECT_EQ(not_started["status"], "error");
    EXPECT_EQ(not_started["error"], "worker cannot start");

    auto listed = body_of(get("/api/v1/flow-jobs"));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], "fj_1");

    auto missing = get("/api/v1/flow-jobs/fj_999");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"Flow job not found: fj_999"})");

    // A job asked for with the API document's member name runs on that profile.
    ensure_worker = [](WorkerState& worker_state) { return ensure_worker_running(worker_state); };
    auto camel = post_json("/api/v1/flows/job/queue", { { "profileId", "camel" } });
    ASSERT_EQ(camel.status, 202) << camel.body;
    EXPECT_EQ(body_of(camel)["profileId"], "camel");
    EXPECT_EQ(wait_for_job(body_of(camel)["id"].get<std::string>())["output"]["profile_id"], "camel");
}

// A client that reads nothing stops the relay reading the worker's events: the relay holds a bounded amount
// for it, and the worker's writes wait. (Here the stand-in gives its reader up after a few seconds without
// progress, which ends the run; a relay that read on would have let the run finish.)
TEST_F(StalledReaderRelayTest, AClientThatDoesNotReadStopsTheRelayReadingTheWorker)
{
    // About eight megabytes of events and some sixteen of frames: far more than the relay and the connections
    // between hold.
    constexpr int EVENTS = 100'000;
    write_user_flow("lots", flow_of(Json::array({ node("standin_clock", { { "count", EVENTS } }) })));
    auto const port = api->listening_port().value_or(0);
    auto client = RawConnection::open(port, 4096);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("POST /api/v1/flows/lots/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));

    std::string run_id;
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (run_id.empty() && std::chrono::steady_clock::now() < deadline) {
        auto runs = state->worker_client().get("/runner/runs");
        ASSERT_TRUE(runs) << runs.error().message;
        for (auto const& run : Json::parse(runs->body).value("runs", Json::array())) {
            if (run.value("run_id", "").starts_with("stream_lots_"))
                run_id = run["run_id"].get<std::string>();
        }
        if (run_id.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(run_id.empty()) << "the worker never started the run";
    // An instrumented build takes tens of seconds for a hundred thousand events: the waits are for the run's and
    // the held stream's end, however long they take.
    auto ended = state->worker_client().get(fmt::format("/__standin/runs/{}/wait?timeout_ms={}", run_id, EVENT_PATIENCE.count()));
    ASSERT_TRUE(ended) << ended.error().message;
    ASSERT_EQ(ended->status, 200) << ended->body;
    EXPECT_EQ(Json::parse(ended->body)["status"], "stopped") << "the relay read every event for a client that read nothing";

    // What the relay held reaches the client, and its stream ends.
    auto head = client->read_until("\r\n\r\n", EVENT_PATIENCE);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
    auto body = client->read_chunked_body(EVENT_PATIENCE);
    ASSERT_TRUE(body) << "the stream did not end";
    auto const frames = std::count(body->begin(), body->end(), '\n') / 2;
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, EVENTS);
}
