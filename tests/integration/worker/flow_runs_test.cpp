#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/document_memory.h"
#include "core/runtime.h"
#include "json/strict_json.h"
#include "support/document_budget_limit.h"
#include "support/free_port.h"
#include "support/standin_worker.h"
#include "support/state_fixture.h"
#include "support/timing_slack.h"
#include "worker/flow_runs.h"
#include "worker/worker_client.h"
#include "worker/worker_lines.h"

using namespace zolta;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Records the events a run sends to the web UI and lets a test wait for one of them.
class EventRecorder {
public:
    RunEventEmitter emitter()
    {
        return [this](std::string const& name, OrderedJson payload) -> Result<void> {
            std::lock_guard lock(m_mutex);
            m_names.push_back(name);
            m_payloads.push_back(std::move(payload));
            m_changed.notify_all();
            // An undeliverable event must not end the run.
            return fail("the window is gone");
        };
    }

    // Waits until `count` events of that type have arrived.
    bool wait_for_type(std::string const& type, std::size_t count = 1)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_PATIENCE, [&] {
            return static_cast<std::size_t>(std::ranges::count_if(m_payloads, [&](OrderedJson const& payload) {
                return payload.is_object() && payload.value("type", "") == type;
            })) >= count;
        });
    }

    std::vector<OrderedJson> payloads() const
    {
        std::lock_guard lock(m_mutex);
        return m_payloads;
    }

    std::vector<std::string> names() const
    {
        std::lock_guard lock(m_mutex);
        return m_names;
    }

    std::vector<std::string> types() const
    {
        std::vector<std::string> types;
        for (auto const& payload : payloads())
            types.push_back(payload.value("type", "<none>"));
        return types;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_names;
    std::vector<OrderedJson> m_payloads;
};

Json const TWO_DELTA_TEXT_NODES = Json::array({
    { { "id", "greet" }, { "type", "standin_text" }, { "params", { { "deltas", { "Xin chào ", "thế giới ✓" } } } } },
    { { "id", "open" }, { "type", "open_url" } },
});

Json flow(Json nodes, Json script = Json::object())
{
    return { { "id", "flow-1" }, { "nodes", std::move(nodes) }, { "__standin", std::move(script) } };
}

// A central state whose worker is the stand-in on a fixed port, so that ensure_worker_running finds it
// healthy and never starts one of its own.
class FlowRunsTest : public StateFixture {
protected:
    void SetUp() override
    {
        state = create_state();
        ASSERT_TRUE(state);
        StandinWorkerOptions options;
        options.token = state->worker_token();
        auto started = StandinWorker::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        worker = std::move(*started);
        state->worker_port().store(worker->port());
    }

    void TearDown() override { runtime.shutdown(); }

    Result<Json> start_run(Json flow_json, std::string run_id = "run-1", std::optional<std::string> profile_id = {})
    {
        return start_run_into(recorder, std::move(flow_json), std::move(run_id), std::move(profile_id));
    }

    Result<Json> start_run_into(EventRecorder& target, Json flow_json, std::string run_id,
        std::optional<std::string> profile_id)
    {
        RunWorkflowJsonArgs args { .flow_json = std::move(flow_json), .run_id = std::move(run_id),
            .input_vars = std::nullopt, .profile_id = std::move(profile_id), .headless_override = std::nullopt,
            .keep_tab = std::nullopt };
        return run_workflow_json(*state, runtime, target.emitter(), args);
    }

    // A further recorder that outlives every stream task of the test.
    EventRecorder& another_recorder() { return *extra_recorders.emplace_back(std::make_unique<EventRecorder>()); }

    // The stream task alone, run to its end on the test's thread.
    void stream_directly(Json flow_json, std::string run_id = "run-1")
    {
        Json body = { { "flow", std::move(flow_json) }, { "run_id", std::move(run_id) }, { "source", "canvas" },
            { "keep_tab", false } };
        stream_flow_run(state->worker_client(), body, recorder.emitter());
    }

    std::shared_ptr<WorkerState> state;
    std::unique_ptr<StandinWorker> worker;
    EventRecorder recorder;
    std::vector<std::unique_ptr<EventRecorder>> extra_recorders;
    // Declared last so that it is torn down first: its stream tasks use the recorders.
    Runtime runtime { 2 };
};

TEST_F(FlowRunsTest, EveryWorkerEventIsForwardedInOrderThenTheStreamEnd)
{
    // One-byte chunks cut the Vietnamese text inside its characters; line-wise decoding keeps them whole.
    auto answer = start_run(flow(TWO_DELTA_TEXT_NODES, { { "chunk_bytes", 1 }, { "crlf", true }, { "blank_lines", true } }));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "run-1");
    ASSERT_TRUE(recorder.wait_for_type("flow_stream_end"));

    EXPECT_EQ(recorder.types(),
        (std::vector<std::string> { "flow_start", "node_start", "text_delta", "text_delta", "node_done",
            "node_start", "node_done", "flow_output", "flow_done", "flow_stream_end" }));
    for (auto const& name : recorder.names())
        EXPECT_EQ(name, "runner-event");
    auto const payloads = recorder.payloads();
    EXPECT_EQ(payloads[0].dump(), R"({"flow_id":"flow-1","run_id":"run-1","type":"flow_start"})");
    EXPECT_EQ(payloads[3]["delta"], "thế giới ✓");
    EXPECT_EQ(payloads[7]["output"]["response"], "Xin chào thế giới ✓");
    EXPECT_EQ(payloads.back().dump(), R"({"type":"flow_stream_end","run_id":"run-1"})");
    // Every event names its run, the worker's and the application's own, so that a page following another run
    // can leave it.
    for (auto const& payload : payloads)
        EXPECT_EQ(payload["run_id"], "run-1") << payload.dump();
}

// Interface runs whose outputs are large, several at once while another holder keeps the budget of documents past
// its limit: each run's lines wait for room as long as the run lasts, and every run reaches its end, on the page and
// at the worker; no stream is dropped.
TEST_F(FlowRunsTest, RunsWithLargeOutputsWaitForRoomAndAllReachTheirEnd)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    constexpr std::size_t MIB = 1024 * 1024;
    constexpr std::size_t OUTPUT_BYTES = 3 * MIB;
    constexpr int RUNS = 3;
    DocumentBudgetLimit const budget(8 * MIB);
    auto holder = std::make_unique<DocumentMemory>();
    ASSERT_TRUE(holder->take(9 * MIB, false));
    Json const large = Json::array({ { { "id", "scrape" }, { "type", "standin_large_output" }, { "params", { { "bytes", OUTPUT_BYTES } } } } });
    std::vector<EventRecorder*> runs;
    for (int index = 0; index < RUNS; ++index) {
        auto& target = another_recorder();
        auto started = start_run_into(target, flow(large), fmt::format("large-{}", index), std::nullopt);
        ASSERT_TRUE(started) << started.error();
        runs.push_back(&target);
    }
    // Once they all wait in line for room, the holder lets go.
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (document_budget().waiting() < RUNS && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(document_budget().waiting(), static_cast<std::size_t>(RUNS));
    holder.reset();

    for (int index = 0; index < RUNS; ++index) {
        SCOPED_TRACE(index);
        auto& run = *runs[static_cast<std::size_t>(index)];
        ASSERT_TRUE(run.wait_for_type("flow_stream_end"));
        EXPECT_EQ(run.types(), (std::vector<std::string> { "flow_start", "node_start", "flow_output", "node_done", "flow_done",
                                   "flow_stream_end" }));
        EXPECT_EQ(run.payloads()[2]["output"]["response"].get_ref<std::string const&>().size(), OUTPUT_BYTES);
        auto ended = state->worker_client().get(
            fmt::format("/__standin/runs/large-{}/wait?timeout_ms={}", index, EVENT_PATIENCE.count()));
        ASSERT_TRUE(ended && ended->is_success());
        EXPECT_EQ(Json::parse(ended->body)["status"], "done") << ended->body;
    }
    EXPECT_EQ(document_budget().held(), 0u);
}

// The run's body (the flow and what goes with it) is held, on the budget of documents, only until the worker has
// it: the command's own copies go as it answers, and the run goes on without any.
TEST_F(FlowRunsTest, TheRunsBodyIsHeldOnlyUntilTheWorkerHasIt)
{
    constexpr std::size_t PADDING_BYTES = 3 * 1024 * 1024;
    Json const nodes = Json::array({
        { { "id", "padded" }, { "type", "standin_delay" }, { "params", { { "padding", std::string(PADDING_BYTES, 'p') } } } },
        { { "id", "wait" }, { "type", "standin_hang" } },
    });
    // The worker waits before it begins to answer.
    auto started = start_run(flow(nodes, { { "delay_ms", scaled(std::chrono::milliseconds(3000)).count() } }));
    ASSERT_TRUE(started) << started.error();
    EXPECT_GE(document_budget().held(), PADDING_BYTES) << "the body of a run is not held on the budget of documents";
    // The second step, which waits until the run is stopped, has begun: the worker has said all it will for now,
    // and once its last line is handled nothing is held while the run goes on.
    ASSERT_TRUE(recorder.wait_for_type("node_start", 2));
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (document_budget().held() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(document_budget().held(), 0u) << "the run holds its body after the worker has it";
    ASSERT_TRUE(stop_workflow_run(*state, "run-1"));
    ASSERT_TRUE(recorder.wait_for_type("flow_stream_end"));
}

TEST_F(FlowRunsTest, BadLinesAreReportedAndAnUnfinishedLastLineIsDropped)
{
    stream_directly(flow(TWO_DELTA_TEXT_NODES, { { "bad_line", "{not json" }, { "no_final_newline", true } }));
    auto const types = recorder.types();
    ASSERT_EQ(types.size(), 10u) << testing::PrintToString(types);
    EXPECT_EQ(types[0], "flow_start");
    EXPECT_EQ(types[1], "error");
    EXPECT_TRUE(recorder.payloads()[1]["error"].get<std::string>().starts_with("Parse error: "));
    EXPECT_EQ(types[2], "node_start");
    // The worker's last event (flow_done) had no line feed and never arrives; the end event still does.
    EXPECT_EQ(types[8], "flow_output");
    EXPECT_EQ(types[9], "flow_stream_end");
}

// An output as deep as a request may carry reaches the page whole, in its event. A line nested past the worker's
// room may have been the run's output or its end: the run ends there for the page, as failed, and nothing of the
// line or of the events after it reaches the page.
TEST_F(FlowRunsTest, ALineNestedPastTheWorkersRoomEndsTheRunAsFailed)
{
    auto const nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto const deepest = R"({"type":"flow_output","output":)" + nested(json::MAX_NESTING_DEPTH) + "}";
    stream_directly(flow(TWO_DELTA_TEXT_NODES, { { "bad_line", deepest } }));
    ASSERT_EQ(recorder.types(), (std::vector<std::string> { "flow_start", "flow_output", "node_start", "text_delta", "text_delta",
                                    "node_done", "node_start", "node_done", "flow_output", "flow_done", "flow_stream_end" }));
    EXPECT_EQ(recorder.payloads()[1]["output"], OrderedJson::parse(nested(json::MAX_NESTING_DEPTH)));

    for (std::size_t depth : { WORKER_JSON_MAX_DEPTH, std::size_t { 100'000 } }) {
        EventRecorder local;
        auto const deep = R"({"type":"flow_output","output":)" + nested(depth) + "}";
        Json body = { { "flow", flow(TWO_DELTA_TEXT_NODES, { { "bad_line", deep } }) }, { "run_id", "run-deep" },
            { "source", "canvas" }, { "keep_tab", false } };
        stream_flow_run(state->worker_client(), body, local.emitter());
        ASSERT_EQ(local.types(), (std::vector<std::string> { "flow_start", "error", "flow_stream_end" })) << depth;
        EXPECT_EQ(local.payloads()[1]["error"], "The run's output could not be read: recursion limit exceeded");
    }
}

// A line longer than what a request may carry is not read at all: the run ends there for the page, as failed.
TEST_F(FlowRunsTest, ALineLongerThanTheWorkersRoomEndsTheRunAsFailed)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    stream_directly(flow(TWO_DELTA_TEXT_NODES, { { "long_line_bytes", WORKER_LINE_MAX_BYTES + 1 } }));
    ASSERT_EQ(recorder.types(), (std::vector<std::string> { "flow_start", "error", "flow_stream_end" }));
    EXPECT_EQ(recorder.payloads()[1]["error"], unreadable_run_output(worker_line_too_long_reason()));
}

TEST_F(FlowRunsTest, StreamBreakingOffGivesAStreamErrorThenTheEnd)
{
    stream_directly(flow(TWO_DELTA_TEXT_NODES, { { "abort_after", 3 } }));
    auto const types = recorder.types();
    ASSERT_EQ(types, (std::vector<std::string> { "flow_start", "node_start", "text_delta", "error", "flow_stream_end" }));
    EXPECT_TRUE(recorder.payloads()[3]["error"].get<std::string>().starts_with("Stream error: "));
}

TEST_F(FlowRunsTest, RefusalsGiveOneErrorEventAndNoEnd)
{
    struct Case {
        char const* name;
        Json script;
        char const* expected;
    };
    Case const cases[] = {
        { "folder refused", { { "refuse", "path_not_allowed" }, { "folders", { "/srv/a", "/srv/b" } } },
            R"({"blocked_folders":["/srv/a","/srv/b"],"error":"Folder is not allowed: /srv/a, /srv/b","review_required":null,"type":"error","run_id":"folder refused"})" },
        { "review without a reason", { { "refuse", "flow_review_required" } },
            R"({"blocked_folders":[],"error":"Flow 'flow-1' chưa được duyệt nên chưa chạy được. Xem bản tóm tắt và bấm duyệt trong hộp thoại vừa mở.","review_required":{"flow_id":"flow-1","reason":"untrusted"},"type":"error","run_id":"review without a reason"})" },
        { "plain text", { { "status", 500 }, { "body", "worker exploded" } },
            R"({"blocked_folders":[],"error":"Runner error: worker exploded","review_required":null,"type":"error","run_id":"plain text"})" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EventRecorder local;
        auto emit = local.emitter();
        Json body = { { "flow", flow(TWO_DELTA_TEXT_NODES, test.script) }, { "run_id", test.name }, { "source", "canvas" } };
        stream_flow_run(state->worker_client(), body, emit);
        auto const payloads = local.payloads();
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(payloads[0].dump(), test.expected);
        EXPECT_EQ(local.names(), std::vector<std::string> { "runner-event" });
    }
}

TEST_F(FlowRunsTest, UnreachableWorkerGivesOneErrorAndNoEnd)
{
    ClosedPort closed;
    WorkerClient unreachable(fmt::format("http://127.0.0.1:{}", closed.port()), state->worker_token());
    stream_flow_run(unreachable, { { "flow", flow(TWO_DELTA_TEXT_NODES) }, { "run_id", "r" } }, recorder.emitter());
    auto const payloads = recorder.payloads();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["type"], "error");
    EXPECT_TRUE(payloads[0]["error"].get<std::string>().starts_with("Failed to connect to runner: "))
        << payloads[0].dump();
    EXPECT_EQ(payloads[0]["run_id"], "r");
    EXPECT_EQ(payloads[0].size(), 3u);

    // Signals to a worker that cannot be reached fail with their own words.
    state->worker_port().store(closed.port());
    auto signalled = signal_workflow_run(*state, "r", "close");
    ASSERT_FALSE(signalled);
    EXPECT_TRUE(signalled.error().starts_with("Failed to signal run: ")) << signalled.error();
    auto stopped = stop_workflow_run(*state, "r");
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().starts_with("Failed to stop run: ")) << stopped.error();
}

TEST_F(FlowRunsTest, WorkerThatCannotStartAnswersTheErrorAndSendsNothing)
{
    // The state has no worker entry, so a worker that is down cannot be started again.
    worker.reset();
    auto answer = start_run(flow(TWO_DELTA_TEXT_NODES));
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("Worker binary is missing"), std::string::npos) << answer.error();
    runtime.shutdown();
    EXPECT_TRUE(recorder.payloads().empty());
}

TEST_F(FlowRunsTest, StopSignalEndsTheRun)
{
    // Characters that would otherwise end the path or start a query travel inside the one path segment.
    std::string const run_id = "canvas/run 1?x=1#frag";
    Json nodes = Json::array({ { { "id", "wait" }, { "type", "standin_hang" } } });
    ASSERT_TRUE(start_run(flow(nodes), run_id));
    ASSERT_TRUE(recorder.wait_for_type("node_start"));

    auto stopped = stop_workflow_run(*state, run_id);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, nullptr);
    ASSERT_TRUE(recorder.wait_for_type("flow_stream_end"));
    auto const payloads = recorder.payloads();
    ASSERT_GE(payloads.size(), 2u);
    EXPECT_EQ(payloads[payloads.size() - 2]["type"], "flow_done");
    EXPECT_EQ(payloads[payloads.size() - 2]["error"], "Stopped by user");

    // A run the worker no longer knows still stops without complaint, as long as the worker answers.
    EXPECT_TRUE(stop_workflow_run(*state, run_id));
}

TEST_F(FlowRunsTest, SignalReachesAWaitingNode)
{
    std::string const run_id = "pause/1";
    Json nodes = Json::array({ { { "id", "pause" }, { "type", "standin_pause" } }, { { "id", "after" }, { "type", "open_url" } } });
    ASSERT_TRUE(start_run(flow(nodes), run_id));
    ASSERT_TRUE(recorder.wait_for_type("human_pause"));

    ASSERT_TRUE(signal_workflow_run(*state, run_id, "confirm_human_pause"));
    ASSERT_TRUE(recorder.wait_for_type("flow_stream_end"));
    auto const payloads = recorder.payloads();
    EXPECT_EQ(payloads[payloads.size() - 2].dump(), R"({"success":true,"type":"flow_done","run_id":"pause/1"})");
}

TEST_F(FlowRunsTest, BodyCarriesTheResolvedProfileSettings)
{
    ProfileEntry active;
    active.id = "active";
    active.name = "Active";
    active.profile_dir = "/profiles/active";
    active.proxy = "10.0.0.1:3128";
    active.headless_override = true;
    active.browser_type = "local";
    ASSERT_TRUE(state->profiles().set({ active }));
    ASSERT_TRUE(state->active_profile_id().set("active"));

    Json const echo = Json::array({ { { "id", "echo" }, { "type", "standin_echo" } } });
    struct Case {
        std::optional<std::string> profile_id;
        char const* expected;
    };
    Case const cases[] = {
        { std::nullopt,
            R"({"browser_type":"local","headless":true,"keep_tab":false,"profile_dir":"/profiles/active","run_id":"echo-1","source":"canvas"})" },
        { "ghost", R"({"keep_tab":false,"profile_id":"ghost","run_id":"echo-2","source":"canvas"})" },
    };
    int run = 0;
    for (auto const& test : cases) {
        SCOPED_TRACE(test.profile_id.value_or("<none>"));
        EventRecorder& events = another_recorder();
        std::string const run_id = "echo-" + std::to_string(++run);
        ASSERT_TRUE(start_run_into(events, flow(echo), run_id, test.profile_id));
        ASSERT_TRUE(events.wait_for_type("flow_stream_end"));
        bool found = false;
        for (auto const& payload : events.payloads()) {
            if (payload.value("type", "") == "flow_output") {
                found = true;
                EXPECT_EQ(payload["output"].dump(), test.expected);
            }
        }
        EXPECT_TRUE(found);
    }
}

}
