#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "support/calls_at_once.h"
#include "support/standin_worker.h"
#include "support/timing_slack.h"
#include "worker/worker_client.h"
#include "worker/worker_protocol.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// Gives each test a worker of its own, so recorded runs, the log and the agent's last call start
// empty. Several tests compare whole lists or initial values and would break if a worker were
// shared between them.
class StandinWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = StandinWorker::start();
        // A fatal failure here makes gtest skip the test body, so the tests can dereference
        // m_worker without checking it.
        ASSERT_TRUE(started) << started.error();
        m_worker = std::move(*started);
    }

    // Builds a new client on each call. Callbacks that send a signal while a stream is being read
    // therefore use a separate client from the one doing the reading.
    WorkerClient client() const { return WorkerClient(m_worker->base_url(), m_worker->token()); }

    // Posts a body and returns the parsed reply. A failed transfer fails the test and gives a null
    // value. An unexpected status also fails the test but still returns the body, so the caller's
    // comparison can show what came back.
    Json post(std::string_view path, Json const& body, int expected_status = 200) const
    {
        auto reply = client().post_json(path, body);
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
        if (!reply)
            return nullptr;
        EXPECT_EQ(reply->status, expected_status) << reply->body;
        // With exceptions turned off, a body that is not JSON becomes a discarded value, which
        // then fails the caller's comparison instead of throwing.
        return Json::parse(reply->body, nullptr, false);
    }

    // The events of a streamed reply, parsed.
    std::vector<Json> stream(std::string_view path, Json const& body) const
    {
        std::vector<Json> events;
        auto outcome = client().post_json_lines(path, body, [&](std::string_view line) {
            // Unlike post, this parse throws on a line that is not JSON.
            events.push_back(Json::parse(line));
            return ReadControl::Continue;
        });
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
        // An outcome can be present and still be a refusal, when the server answered but did not
        // start a stream. Both checks are non-fatal, so the list returned may be empty or short;
        // callers assert its size before they index into it.
        if (outcome) {
            EXPECT_FALSE(outcome->is_refusal()) << outcome->refusal_text.value_or("");
        }
        return events;
    }

    // Owned by the fixture, so it lives through the whole test body and is destroyed along with
    // the fixture.
    std::unique_ptr<StandinWorker> m_worker;
};

// Reduces events to their types so that a whole stream can be compared as one list. An event
// without a type becomes an empty string, which keeps the positions aligned and shows up in the
// comparison.
std::vector<std::string> types_of(std::vector<Json> const& events)
{
    std::vector<std::string> types;
    for (auto const& event : events)
        types.push_back(event.value("type", ""));
    return types;
}

// Builds the body of a run request around the given nodes. The flow id is fixed as "flow-1" and
// the source as "canvas", and tests expect both back in replies. Keys in extra are merged at the
// top level and win over the defaults: a "flow" key there would replace the whole flow, not merge
// into it.
Json nodes_run_body(std::string const& run_id, Json nodes, Json extra = Json::object())
{
    Json body = { { "flow", { { "id", "flow-1" }, { "nodes", std::move(nodes) } } }, { "run_id", run_id }, { "source", "canvas" } };
    body.update(extra);
    return body;
}

}

// Any local program may ask for the status: it answers what the application reads (the health check's
// instance, telemetry's version) and nothing more.
TEST(StandinWorkerProcess, ReportsOnlyItsInstanceAndVersion)
{
    StandinWorkerOptions options;
    options.environment["QUORVEX_SENTRY_RELEASE"] = "0.3.15";
    auto worker = StandinWorker::start(options);
    ASSERT_TRUE(worker) << worker.error();
    // The empty token shows that the status can be read without one.
    auto reply = WorkerClient((*worker)->base_url(), "").get(WORKER_STATUS_PATH);
    ASSERT_TRUE(reply) << reply.error().message;
    // Whole objects are compared, so an additional field in the status fails the test as surely as
    // a wrong value.
    EXPECT_EQ(Json::parse(reply->body), Json({ { "instance", options.instance }, { "version", "0.3.15" } }));
}

// Covers two ports the worker cannot listen on: one already held by another worker, and one
// outside the valid range. The first worker has to stay alive until the second has exited, or the
// port would be free again. The assertions check that an exit status was obtained at all; the
// expectations check that it signals failure.
TEST(StandinWorkerProcess, ExitsWithAFailureWhenThePortIsTaken)
{
    auto first = StandinWorker::start();
    ASSERT_TRUE(first) << first.error();
    StandinWorkerOptions same_port;
    same_port.port = (*first)->port();
    auto status = StandinWorker::run_until_exit(same_port, EVENT_PATIENCE);
    ASSERT_TRUE(status) << status.error();
    EXPECT_NE(*status, 0);

    StandinWorkerOptions bad_port;
    // Ports end at 65535, so 70000 has to be refused rather than cut down to 16 bits, which would
    // give 4464.
    bad_port.environment["QUORVEX_WORKER_PORT"] = "70000";
    auto refused = StandinWorker::run_until_exit(bad_port, EVENT_PATIENCE);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_NE(*refused, 0);
}

// An empty configured token must not count as a match for an empty header, although the two
// strings are equal. The worker has to refuse the call rather than treat the check as switched
// off.
TEST(StandinWorkerProcess, WithoutATokenEveryOtherRouteIsRefused)
{
    StandinWorkerOptions options;
    options.token = "";
    auto worker = StandinWorker::start(options);
    ASSERT_TRUE(worker) << worker.error();
    HttpRequest request = WorkerClient((*worker)->base_url(), "").request(HttpMethod::Get, "/runner/runs");
    // Added by hand so that the empty header is in the request however the client treats an empty
    // token.
    request.headers.push_back({ std::string(WORKER_TOKEN_HEADER), "" });
    auto reply = http_send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 401);
}

// A request must name the stand-in by one of its own addresses with its port, whatever else it carries: a
// site that points its own name at the loopback address reaches nothing, not even the status.
TEST_F(StandinWorkerTest, RefusesRequestsAddressedToAnotherHost)
{
    auto const port = std::to_string(m_worker->port());
    struct Case {
        std::string host;
        bool allowed;
    };
    // The refused hosts each cover a different shortcut in the check: a foreign name with the
    // right port, a name that merely begins with "localhost", the right address with a wrong port,
    // the address without a port, and an empty header. The upper-case entry shows that letter case
    // does not matter.
    for (auto const& [host, allowed] : std::vector<Case> { { "127.0.0.1:" + port, true }, { "localhost:" + port, true },
             { "LOCALHOST:" + port, true }, { "[::1]:" + port, true }, { "evil.example:" + port, false },
             { "localhost.evil.example:" + port, false }, { "127.0.0.1:1", false }, { "127.0.0.1", false }, { "", false } }) {
        SCOPED_TRACE(host);
        // The connection goes to the loopback address in each case and only the Host header
        // changes, just as when a foreign name resolves to this machine.
        httplib::Client browser("127.0.0.1", m_worker->port());
        // The valid token is sent even in the refused cases, so a 403 can only come from the host
        // check and not from the token check.
        httplib::Headers const headers { { "Host", host }, { std::string(WORKER_TOKEN_HEADER), m_worker->token() } };
        for (auto const* path : { "/worker-status", "/runner/runs" }) {
            auto reply = browser.Get(path, headers);
            ASSERT_TRUE(reply) << path;
            EXPECT_EQ(reply->status, allowed ? 200 : 403) << path;
            if (!allowed) {
                // The refusal must not reveal the instance, which would tell the caller which
                // worker is listening.
                EXPECT_EQ(reply->body.find(m_worker->instance()), std::string::npos) << path;
            }
        }
    }
}

// Every route but the status probe needs the token, whoever asks: the interface's own page origins included.
TEST_F(StandinWorkerTest, RequiresTheTokenOnEveryRouteButTheStatusProbe)
{
    struct Route {
        HttpMethod method;
        char const* path;
    };
    // A missing flow and an unknown route answer 401 just like an existing flow, so a caller
    // without the token cannot find out what exists. The POST to the status path shows that the
    // exemption covers the probe's method and not the path alone.
    for (auto const& [method, path] : std::vector<Route> { { HttpMethod::Get, "/runner/flows/demo-tim-google" },
             { HttpMethod::Get, "/runner/flows/missing" }, { HttpMethod::Get, "/runner/executions" },
             { HttpMethod::Get, "/__standin/launch" }, { HttpMethod::Get, "/no/such/route" },
             { HttpMethod::Post, "/worker-status" } }) {
        for (auto const* origin : { "", "zolta-ui://app", "http://127.0.0.1:4567" }) {
            SCOPED_TRACE(fmt::format("{} {}", path, origin));
            HttpRequest request;
            request.method = method;
            request.url = m_worker->base_url() + path;
            // An empty string stands for a request with no Origin header, as a program that is not
            // a browser would send.
            if (*origin)
                request.set_header("Origin", origin);
            auto reply = http_send(request);
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->status, 401);
            EXPECT_EQ(reply->body.find("demo-tim-google"), std::string::npos);
        }
    }
    // The built-in flow is there for whoever shows the token.
    auto with_token = client().get("/runner/flows/demo-tim-google");
    ASSERT_TRUE(with_token) << with_token.error().message;
    EXPECT_EQ(with_token->status, 200);
    EXPECT_EQ(Json::parse(with_token->body)["id"], "demo-tim-google");
}

// The interface calls the worker from its page: the application's origins get CORS answers (a preflight
// needs no token), any other origin gets none and stays behind the token check.
TEST_F(StandinWorkerTest, AnswersCorsOnlyForTheApplicationsOrigins)
{
    struct Case {
        char const* origin;
        bool allowed;
    };
    // The refused origins are near misses: an allowed origin followed by more host name, the right
    // host under https, the application's scheme with a path added, and "null", which browsers
    // send for opaque origins. A prefix comparison would let some of these through.
    for (auto const& [origin, allowed] : std::vector<Case> { { "zolta-ui://app", true }, { "http://127.0.0.1:4567", true },
             { "http://localhost:80", true }, { "http://127.0.0.1:4567.evil.example", false }, { "https://127.0.0.1:4567", false },
             { "http://evil.example", false }, { "zolta-ui://app/path", false }, { "null", false } }) {
        SCOPED_TRACE(origin);
        // The HTTP client of the application sends no OPTIONS requests; the server library's client does.
        httplib::Client browser("127.0.0.1", m_worker->port());
        auto answered = browser.Options("/runner/executions",
            { { "Origin", origin }, { "Access-Control-Request-Method", "GET" }, { "Access-Control-Request-Headers", "x-quorvex-worker-token" } });
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->status, allowed ? 204 : 401);
        // The allowed origin has to be echoed exactly. For a refused one the header must be
        // absent, which reads as an empty string here.
        EXPECT_EQ(answered->get_header_value("Access-Control-Allow-Origin"), allowed ? origin : "");
        if (allowed) {
            // A browser sends a custom header across origins only if the preflight answer lists
            // it, so without this the page could not pass its token.
            EXPECT_NE(answered->get_header_value("Access-Control-Allow-Headers").find("x-quorvex-worker-token"), std::string::npos);
        }

        // With the token, even a foreign origin gets a 200. What it lacks is the CORS header,
        // without which a browser keeps the reply from the page's script.
        HttpRequest call = client().request(HttpMethod::Get, "/runner/runs");
        call.set_header("Origin", origin);
        auto reply = http_send(call);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("Access-Control-Allow-Origin").value_or(""), allowed ? origin : "");
    }

    // The origin opens no door by itself: a call without the token is still refused.
    HttpRequest untokened;
    untokened.url = m_worker->base_url() + "/runner/runs";
    untokened.set_header("Origin", "zolta-ui://app");
    auto refused = http_send(untokened);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->status, 401);
}

// The child is forked before the worker starts because its process id has to be in the worker's
// environment. Killing it then plays the part of the application going away, and the worker is
// expected to notice and exit with status 0 within the allowed wait.
TEST(StandinWorkerProcess, EndsWhenTheApplicationThatStartedItEnds)
{
    // A stand-in for the application: a child process that lives until this test kills it.
    pid_t const parent = ::fork();
    // This has to stop the test when fork fails: a later kill with a process id of -1 would signal
    // every process the user may signal.
    ASSERT_GE(parent, 0);
    // The child only sleeps. It leaves through _exit so that it does not run the exit handlers or
    // flush the buffers copied from the test program.
    if (parent == 0) {
        ::pause();
        ::_exit(0);
    }
    StandinWorkerOptions options;
    options.environment["QUORVEX_PARENT_PID"] = std::to_string(parent);
    // The result is checked only after the child has been killed and reaped, because returning
    // early from a failed assertion would leave the child paused for good. Reaping matters too:
    // until waitpid collects it, a killed child remains a zombie and its process id still exists.
    auto worker = StandinWorker::start(options);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    ASSERT_TRUE(worker) << worker.error();
    auto ended = (*worker)->wait_until_ended(EVENT_PATIENCE);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, 0);
}

TEST_F(StandinWorkerTest, FlowRunWalksNodesAndReportsFailures)
{
    // The walk goes a, c, d, e. Node a names c as next, so b is skipped; c fails and its on_error
    // leads to d; d names nothing, so the walk falls through to e in list order; e fails with no
    // on_error, which ends the run.
    Json const nodes = Json::array({
        { { "id", "a" }, { "type", "open_url" }, { "next", "c" } },
        { { "id", "b" }, { "type", "never_reached" } },
        { { "id", "c" }, { "type", "standin_fail" }, { "params", { { "error", "Không tìm thấy nút" }, { "error_code", "E1" } } },
            { "on_error", "d" } },
        { { "id", "d" }, { "type", "standin_output" }, { "params", { { "output", { { "ok", 1 } } } } } },
        { { "id", "e" }, { "type", "standin_fail" } },
    });
    auto events = stream(WORKER_RUN_PATH, nodes_run_body("walk", nodes));
    // The failure of c yields only a node_error because on_error handles it. The failure of e also
    // yields an error event before flow_done. Counting from 0, c fails at index 4, d gives its
    // output at 6 and the run ends at 11, which are the positions read below.
    EXPECT_EQ(types_of(events),
        (std::vector<std::string> { "flow_start", "node_start", "node_done", "node_start", "node_error", "node_start",
            "flow_output", "node_done", "node_start", "node_error", "error", "flow_done" }));
    ASSERT_EQ(events.size(), 12u);
    EXPECT_EQ(events[0]["run_id"], "walk");
    EXPECT_EQ(events[4]["error"], "Không tìm thấy nút");
    EXPECT_EQ(events[4]["error_code"], "E1");
    EXPECT_EQ(events[6]["output"], Json({ { "ok", 1 } }));
    EXPECT_EQ(events[11]["success"], false);
    // Node e sets no error text, so this is the default one.
    EXPECT_EQ(events[11]["error"], "Node failed");

    // The stand-in records the run's end just after the stream closes, so wait for it before listing.
    ASSERT_TRUE(client().get(fmt::format("/__standin/runs/walk/wait?timeout_ms={}", EVENT_PATIENCE.count())));
    auto runs = client().get("/runner/runs");
    ASSERT_TRUE(runs);
    EXPECT_EQ(Json::parse(runs->body)["runs"],
        Json::array({ { { "run_id", "walk" }, { "flow_id", "flow-1" }, { "source", "canvas" }, { "status", "error" } } }));
}

// A flow whose links loop for ever is stopped after its last allowed step and fails; a flow that reaches its end
// on exactly that step succeeds.
TEST_F(StandinWorkerTest, AFlowThatHitsTheStepLimitFails)
{
    Json const endless = Json::array({ { { "id", "a" }, { "type", "open_url" }, { "next", "b" } },
        { { "id", "b" }, { "type", "open_url" }, { "next", "a" } } });
    auto events = stream(WORKER_RUN_PATH, nodes_run_body("endless", endless));
    ASSERT_GE(events.size(), 2u);
    // The error comes just before the closing flow_done, in the same order as after an unhandled
    // node failure.
    EXPECT_EQ(events[events.size() - 2]["type"], "error");
    EXPECT_EQ(events.back(), Json({ { "type", "flow_done" }, { "success", false },
                                 { "error", "The flow was stopped after 1000 steps without reaching its end" } }));
    ASSERT_TRUE(client().get(fmt::format("/__standin/runs/endless/wait?timeout_ms={}", EVENT_PATIENCE.count())));
    auto runs = client().get("/runner/runs");
    ASSERT_TRUE(runs);
    // Index 0 is the endless run because it is the only one this worker has had so far; the second
    // run starts after this check.
    EXPECT_EQ(Json::parse(runs->body)["runs"][0]["status"], "error");

    Json exactly = Json::array();
    // These nodes have no links, so they run in list order and the flow ends on step 1000.
    // Together with the endless flow this pins the limit: the thousandth step is still allowed,
    // and reaching the end on it counts as success.
    for (int step = 0; step < 1000; ++step)
        exactly.push_back({ { "id", "n" + std::to_string(step) }, { "type", "open_url" } });
    auto finished = stream(WORKER_RUN_PATH, nodes_run_body("exactly", exactly));
    EXPECT_EQ(finished.back(), Json({ { "type", "flow_done" }, { "success", true } }));
}

// Saves of one new flow at once without "overwrite": exactly one writes it, the others are told it exists.
TEST_F(StandinWorkerTest, OneOfManySavesOfANewFlowWritesIt)
{
    // The folder is made beforehand so that creating it plays no part in the race between the
    // saves.
    std::filesystem::create_directories(m_worker->data_dir() / "flows");
    constexpr int SAVES = 8;
    auto const statuses = calls_at_once(SAVES, [this](int index) {
        auto reply = client().post_json("/runner/flows/fresh",
            { { "flow", { { "id", "fresh" }, { "by", index } } }, { "overwrite", false } });
        // A failed transfer counts as 0, which matches neither status, so the totals of 1 and 7
        // only come out if all eight calls were answered.
        return reply ? reply->status : 0;
    });
    EXPECT_EQ(std::ranges::count(statuses, 200), 1) << testing::PrintToString(statuses);
    EXPECT_EQ(std::ranges::count(statuses, 409), SAVES - 1);
}

TEST_F(StandinWorkerTest, EchoNodeShowsTheRequestTheWorkerGot)
{
    // These keys land beside the flow at the top level of the request, where the worker has to
    // pick them up. The accented text shows that UTF-8 survives the trip.
    Json const extra = { { "vars", { { "prompt", "mèo" } } }, { "profile_id", "p1" }, { "headless", true } };
    auto events = stream(WORKER_RUN_PATH, nodes_run_body("echo", { { { "id", "e" }, { "type", "standin_echo" } } }, extra));
    ASSERT_GE(events.size(), 3u);
    // Index 2 is the node's output, after flow_start and node_start.
    Json const output = events[2]["output"];
    EXPECT_EQ(output["vars"]["prompt"], "mèo");
    EXPECT_EQ(output["profile_id"], "p1");
    // The echo leaves out the flow itself and shows only the rest of the request.
    EXPECT_FALSE(output.contains("flow"));
}

TEST_F(StandinWorkerTest, ClockNodeWritesTheMonotonicClockIntoEachDelta)
{
    // Read in the test's own process, this is comparable with the worker's stamps because both
    // read one monotonic clock on one machine. The two readings bracket the whole request.
    auto const before = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    Json const clock = { { "id", "c" }, { "type", "standin_clock" }, { "params", { { "count", 3 }, { "interval_ms", 5 } } } };
    auto events = stream(WORKER_RUN_PATH, nodes_run_body("clock", Json::array({ clock })));
    auto const after = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();

    std::vector<long long> stamps;
    for (auto const& event : events) {
        // The stamp travels as decimal text in nanoseconds, hence the conversion from a string.
        if (event.value("type", "") == "text_delta")
            stamps.push_back(std::stoll(event["delta"].get<std::string>()));
    }
    // Each stamp is this machine's monotonic clock at the moment of writing: inside the request's time, in
    // order, and the interval apart.
    ASSERT_EQ(stamps.size(), 3u);
    EXPECT_GE(stamps.front(), before);
    EXPECT_LE(stamps.back(), after);
    // Three stamps give two gaps, each at least 5 ms, or 5,000,000 ns. No upper bound is checked,
    // since a busy machine may write late.
    for (std::size_t index = 1; index < stamps.size(); ++index)
        EXPECT_GE(stamps[index] - stamps[index - 1], 5'000'000) << index;
    EXPECT_EQ(types_of(events).back(), "flow_done");
}

TEST_F(StandinWorkerTest, RunRefusalsAndBadBodies)
{
    Json review = nodes_run_body("r", Json::array());
    review["flow"]["__standin"] = { { "refuse", "flow_review_required" }, { "reason", "changed" } };
    EXPECT_EQ(post(WORKER_RUN_PATH, review, 403),
        Json({ { "detail", { { "code", "flow_review_required" }, { "flow_id", "flow-1" }, { "reason", "changed" } } } }));

    EXPECT_EQ(post(WORKER_RUN_PATH, { { "run_id", "no-flow" } }, 422)["detail"], "Field `flow` must be an object");

    // The request is built by hand because post_json takes a JSON value and could not send
    // malformed text. The answer is 422, the same as for valid JSON of the wrong shape.
    auto not_json = WorkerClient::send([&] {
        auto request = client().request(HttpMethod::Post, WORKER_RUN_PATH);
        request.body = "{not Json";
        return request;
    }());
    ASSERT_TRUE(not_json);
    EXPECT_EQ(not_json->status, 422);
}

TEST_F(StandinWorkerTest, SingleImageRunWritesAPng)
{
    // The test does not create this folder, so the worker has to, including the parent and the
    // accented name.
    auto const save_dir = m_worker->data_dir() / "out" / "ảnh";
    Json const reply = post(WORKER_EXECUTE_WORKFLOW_PATH,
        { { "workflow_id", "whisk_generate_image" }, { "prompt", "a cat" }, { "save_dir", save_dir.string() } });
    EXPECT_EQ(reply["status"], "done");
    EXPECT_EQ(reply["prompt"], "a cat");
    EXPECT_TRUE(reply["error"].is_null());
    ASSERT_TRUE(reply["image_path"].is_string());
    std::filesystem::path const image = reply["image_path"].get<std::string>();
    EXPECT_EQ(image.parent_path(), save_dir);
    auto bytes = read_file(image);
    ASSERT_TRUE(bytes) << bytes.error();
    // These are the eight bytes that open every PNG file. The hex escape ends before "P" because
    // that is not a hex digit.
    EXPECT_TRUE(bytes->starts_with("\x89PNG\r\n\x1A\n"));
    // "iVBOR" is how the start of the PNG signature looks in base64, so this checks the encoded
    // content as well as the prefix.
    EXPECT_TRUE(reply["preview_data_url"].get<std::string>().starts_with("data:image/png;base64,iVBOR"));

    // Without a save folder the image goes to the media folder.
    Json const into_media = post(WORKER_EXECUTE_WORKFLOW_PATH, { { "prompt", "a dog" }, { "save_dir", nullptr } });
    EXPECT_EQ(std::filesystem::path(into_media["image_path"].get<std::string>()).parent_path(), m_worker->media_dir());

    // Directives in the prompt steer the outcome. "fail" is a failed generation: the HTTP status
    // stays 200, which post checks by default, and the failure shows in the fields, with an empty
    // image path.
    Json const failed = post(WORKER_EXECUTE_WORKFLOW_PATH, { { "prompt", "x #standin:fail=Hết-lượt" } });
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["error"], "Hết-lượt");
    EXPECT_EQ(failed["image_path"], "");

    // "status" changes the HTTP reply itself, and its body is plain text. The client is called
    // directly because post would try to parse that body as JSON.
    auto refused = client().post_json(WORKER_EXECUTE_WORKFLOW_PATH, { { "prompt", "x #standin:status=500 #standin:body=quota" } });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(refused->body, "quota");
}

TEST_F(StandinWorkerTest, PlainBatchAnswersEveryPrompt)
{
    Json const reply = post(WORKER_EXECUTE_WORKFLOW_BATCH_PATH,
        { { "prompts", { "one", "two #standin:item_status= Done ", "three #standin:fail" } }, { "save_dir", nullptr } });
    ASSERT_EQ(reply["results"].size(), 3u);
    EXPECT_TRUE(reply["batch_id"].is_string());
    EXPECT_EQ(reply["results"][0]["index"], 0);
    EXPECT_EQ(reply["results"][0]["status"], "done");
    EXPECT_EQ(reply["results"][2]["index"], 2);
    EXPECT_EQ(reply["results"][2]["status"], "failed");
    // A "fail" directive without a value gives the default message.
    EXPECT_EQ(reply["results"][2]["error"], "Generation failed");
}

TEST_F(StandinWorkerTest, BatchStreamSendsProgressItemsAndCompletion)
{
    auto events = stream(WORKER_EXECUTE_WORKFLOW_BATCH_STREAM_PATH,
        { { "prompts", { "Mèo con", "Chó con" } }, { "profile_dir", "/profiles/a" }, { "save_dir", nullptr } });
    // Each prompt gives a progress event and then its item, and one complete event carries all the
    // results. Indexes count from 0, so the second prompt's progress, at position 2, reports index
    // 1.
    EXPECT_EQ(types_of(events), (std::vector<std::string> { "progress", "item", "progress", "item", "complete" }));
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2]["progress"]["index"], 1);
    EXPECT_EQ(events[2]["progress"]["profile_dir"], "/profiles/a");
    EXPECT_EQ(events[3]["item"]["prompt"], "Chó con");
    EXPECT_EQ(events[4]["result"]["results"].size(), 2u);

    // The second prompt ends the stream: it gives an error in place of its progress and item, and
    // the third prompt is not reached.
    auto failing = stream(WORKER_EXECUTE_WORKFLOW_BATCH_STREAM_PATH,
        { { "prompts", { "ok", "stop here #standin:error_event=429" , "never" } }, { "profile_dir", "/p" } });
    EXPECT_EQ(types_of(failing), (std::vector<std::string> { "progress", "item", "error" }));
    ASSERT_EQ(failing.size(), 3u);
    // The status travels inside the event because the stream had already begun with a successful
    // HTTP status.
    EXPECT_EQ(failing[2]["status_code"], 429);
    EXPECT_TRUE(failing[2]["detail"].is_string());
}

TEST_F(StandinWorkerTest, MultiProfileStreamSpreadsPromptsOverProfiles)
{
    Json const profiles = Json::array({ { { "profile_dir", "/profiles/a" } }, { { "profile_dir", "/profiles/b" } } });
    auto events = stream(WORKER_EXECUTE_WORKFLOW_MULTI_PROFILE_STREAM_PATH,
        { { "prompts", { "1", "2", "3" } }, { "profiles", profiles } });
    std::vector<std::string> profile_dirs;
    for (auto const& event : events) {
        if (event["type"] == "progress")
            profile_dirs.push_back(event["progress"]["profile_dir"]);
    }
    // Prompts are dealt out in turn: with two profiles, prompts 0, 1 and 2 go to a, b and a.
    EXPECT_EQ(profile_dirs, (std::vector<std::string> { "/profiles/a", "/profiles/b", "/profiles/a" }));
    EXPECT_EQ(events.back()["type"], "complete");

    // The refusal is ordinary JSON even on a stream route, so post can check it.
    EXPECT_EQ(post(WORKER_EXECUTE_WORKFLOW_MULTI_PROFILE_STREAM_PATH, { { "prompts", { "1" } }, { "profiles", Json::array() } }, 422)
                  ["detail"],
        "Field `profiles` must be a non-empty list");
}

TEST_F(StandinWorkerTest, StreamRouteCanLookMissing)
{
    // Called without the stream helper, which would report the refusal as a test failure. A 404
    // arrives as an outcome with a status and not as a transport error, so the caller can tell a
    // missing route from an unreachable worker.
    auto outcome = client().post_json_lines(WORKER_EXECUTE_WORKFLOW_BATCH_STREAM_PATH,
        { { "prompts", { "a #standin:status=404" } } }, [](std::string_view) { return ReadControl::Continue; });
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->status, 404);
    EXPECT_TRUE(outcome->is_refusal());
}

TEST_F(StandinWorkerTest, AgentLastSeenFollowsAgentCalls)
{
    auto before = client().get(WORKER_AGENT_LAST_SEEN_PATH);
    ASSERT_TRUE(before);
    // This request is itself not marked as an agent call, so asking for the time does not change
    // it.
    EXPECT_EQ(Json::parse(before->body), Json({ { "at", 0.0 }, { "path", "" }, { "seconds_ago", nullptr } }));

    HttpRequest agent_call = client().request(HttpMethod::Get, "/runner/runs");
    // This header is what marks a call as coming from an agent.
    agent_call.set_header("x-quorvex-agent", "1");
    ASSERT_TRUE(http_send(agent_call));

    auto after = client().get(WORKER_AGENT_LAST_SEEN_PATH);
    ASSERT_TRUE(after);
    Json const seen = Json::parse(after->body);
    EXPECT_GT(seen["at"].get<double>(), 0.0);
    // Still the marked call's path, though the last-seen route has been called since.
    EXPECT_EQ(seen["path"], "/runner/runs");
    EXPECT_TRUE(seen["seconds_ago"].is_number());
}

TEST_F(StandinWorkerTest, LogNamesRequestsButNoSecrets)
{
    ASSERT_TRUE(client().get("/runner/runs"));
    // Puts two secrets in one refused request: a wrong token in the header and a key in the query.
    ASSERT_TRUE(WorkerClient(m_worker->base_url(), "wrong-token").get("/runner/runs?key=query-secret"));
    // A request is logged once its reply is out; after the stop the log is complete.
    m_worker->stop();
    auto const log = m_worker->log_text();
    EXPECT_NE(log.find("GET /runner/runs 200"), std::string::npos) << log;
    // The status follows the path directly, which only matches if the query was cut off before
    // logging.
    EXPECT_NE(log.find("GET /runner/runs 401"), std::string::npos) << log;
    EXPECT_EQ(log.find(m_worker->token()), std::string::npos);
    EXPECT_EQ(log.find("wrong-token"), std::string::npos);
    EXPECT_EQ(log.find("query-secret"), std::string::npos);
}

// A run whose flow asks to stay open takes run-to-here after its end, as a worker keeps the interface's finished
// run: each "run_from:" walks again and ends with its own flow_done, a step the flow lacks is ignored, and
// "close" ends the stream with the status of the last walk. A stop is marked as one in the run's last event.
TEST_F(StandinWorkerTest, AFinishedRunThatStaysOpenRunsAgainFromAStep)
{
    Json const steps = Json::array({ { { "id", "a" }, { "type", "open_url" } }, { { "id", "b" }, { "type", "open_url" } },
        { { "id", "c" }, { "type", "open_url" } } });
    Json body = nodes_run_body("again", steps);
    body["flow"]["__standin"] = { { "stay_open", true } };
    // Each end of a walk is answered with the next signals, from the reading thread, as the interface would.
    std::vector<std::vector<std::string>> const answers { { "run_from:b:stop:b" }, { "run_from:nope", "run_from:c" }, { "close" } };
    std::vector<Json> events;
    std::size_t ends = 0;
    auto outcome = client().post_json_lines(WORKER_RUN_PATH, body, [&](std::string_view line) {
        events.push_back(Json::parse(line));
        // The bound keeps an unexpected extra flow_done from indexing past the answers; the
        // comparison of the walk below would then report it.
        if (events.back().value("type", "") == "flow_done" && ends < answers.size()) {
            for (auto const& signal : answers[ends])
                EXPECT_TRUE(client().post_json("/runner/signal/again", { { "signal", signal } }));
            ++ends;
        }
        return ReadControl::Continue;
    });
    ASSERT_TRUE(outcome) << outcome.error().message;
    std::vector<std::string> walked;
    for (auto const& event : events) {
        auto const type = event.value("type", "");
        // Node events get their id added so that the list shows which step ran; other events keep
        // the bare type.
        walked.push_back(type == "node_start" || type == "node_done" ? type + ":" + event.value("node_id", "") : type);
    }
    // Three walks, each closed by its own flow_done: a, b, c, then b alone because of "stop:b",
    // then c to the end. The unknown step "nope" leaves no trace.
    EXPECT_EQ(walked,
        (std::vector<std::string> { "flow_start", "node_start:a", "node_done:a", "node_start:b", "node_done:b", "node_start:c",
            "node_done:c", "flow_done", "node_start:b", "node_done:b", "flow_done", "node_start:c", "node_done:c", "flow_done" }));
    auto ended = client().get(fmt::format("/__standin/runs/again/wait?timeout_ms={}", EVENT_PATIENCE.count()));
    ASSERT_TRUE(ended);
    EXPECT_EQ(Json::parse(ended->body)["status"], "done");

    // Stopped in the middle of a step: the last event says it was a stop, and nothing stays open.
    Json hung = nodes_run_body("halted", Json::array({ { { "id", "wait" }, { "type", "standin_hang" } } }));
    hung["flow"]["__standin"] = { { "stay_open", true } };
    std::vector<Json> stopped;
    auto halted = client().post_json_lines(WORKER_RUN_PATH, hung, [&](std::string_view line) {
        stopped.push_back(Json::parse(line));
        // The stop is sent on node_start, so the step is under way when it arrives.
        if (stopped.back().value("type", "") == "node_start") {
            EXPECT_TRUE(client().post_json("/runner/signal/halted", { { "signal", "stop" } }));
        }
        return ReadControl::Continue;
    });
    // No "close" was sent, so getting here at all shows that a stop ends the stream despite
    // stay_open.
    ASSERT_TRUE(halted) << halted.error().message;
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.back(), Json({ { "type", "flow_done" }, { "success", false }, { "error", "Stopped by user" }, { "stopped", true } }));
}
