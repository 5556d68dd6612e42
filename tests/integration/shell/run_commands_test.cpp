/*
 * Drives the workflow and image commands through the fixture's bridge and checks both the answer
 * and the events that follow. A flow run answers with its run id while its events go on arriving,
 * so those tests wait on the hub until a given event type shows up before comparing anything. A
 * live image batch answers only once it is over, with its progress already sent. The hub keeps its
 * events for the whole test, so a second run in the same test has to be told apart by counts or
 * node ids. Tests that read the page's stream open it before they invoke, so that no event goes by
 * unheard.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_over_browser_fixture.h"
#include "core/files.h"
#include "worker/batch_progress_event.h"
#include "worker/flow_runs.h"

using namespace zolta;
using Json = nlohmann::json;
using nlohmann::ordered_json;
using platform::BridgeEvent;

namespace {

// Yields a predictable event sequence: the first node streams two text deltas between its start
// and done events, the second starts and finishes without any. Changing nodes or deltas changes
// the expected list in the test that streams them.
Json const TEXT_NODES = Json::array({
    { { "id", "greet" }, { "type", "standin_text" }, { "params", { { "deltas", { "Xin chào ", "thế giới ✓" } } } } },
    { { "id", "open" }, { "type", "open_url" } },
});

// Wraps the nodes in a flow with a fixed id; the script travels inside the flow itself under
// "__standin", and stays an empty object unless a test passes one.
Json flow(Json nodes, Json script = Json::object())
{
    return { { "id", "flow-1" }, { "nodes", std::move(nodes) }, { "__standin", std::move(script) } };
}

// Answers a readable marker instead of throwing when a payload has no type or is no object, so a
// malformed event shows up as a mismatch in the compared lists.
std::string type_of(ordered_json const& payload)
{
    return payload.is_object() ? payload.value("type", "<none>") : "<not an object>";
}

std::ptrdiff_t count_type(std::vector<BridgeEvent> const& events, std::string const& type)
{
    return std::ranges::count_if(events, [&](BridgeEvent const& event) { return type_of(event.payload) == type; });
}

// What a command with nothing to report answers: the value is present and null, not left out.
ordered_json const NULL_ANSWER { { "ok", true }, { "value", nullptr } };

// The keys of an "image-batch-progress" payload, in the record's declared order.
std::vector<std::string> const PROGRESS_KEYS { "event", "item", "progress", "batchId", "workflowId", "detail" };

class RunCommandsTest : public AppOverBrowserFixture {
protected:
    // Reading the types also checks the event name of everything recorded so far, so an event from
    // another source fails the test instead of slipping into the list.
    std::vector<std::string> runner_types() const
    {
        std::vector<std::string> types;
        for (auto const& event : hub.events()) {
            EXPECT_EQ(event.event, RUNNER_EVENT);
            types.push_back(type_of(event.payload));
        }
        return types;
    }

    // Also true when the event came before the call, since the predicate looks at the whole
    // record; it can't be used to wait for a second event of the same type.
    bool wait_for_type(std::string const& type)
    {
        return hub.wait_until([&](auto const& events) { return count_type(events, type) > 0; });
    }
};

TEST_F(RunCommandsTest, RunWorkflowJsonAnswersTheRunIdAndRelaysTheStreamInOrder)
{
    auto& stream = open_event_stream();
    auto answer = invoke("run_workflow_json",
        { { "flowJson", flow(TEXT_NODES, { { "chunk_bytes", 3 } }) }, { "runId", "canvas-1" }, { "inputVars", nullptr },
            { "keepTab", true } });
    EXPECT_EQ(answer, (ordered_json { { "ok", true }, { "value", "canvas-1" } }));
    ASSERT_TRUE(wait_for_type("flow_stream_end"));

    std::vector<std::string> const expected { "flow_start", "node_start", "text_delta", "text_delta", "node_done",
        "node_start", "node_done", "flow_output", "flow_done", "flow_stream_end" };
    EXPECT_EQ(runner_types(), expected);
    auto const events = hub.events();
    // Ids must rise strictly, so a repeated id fails as well; gaps are allowed.
    for (std::size_t index = 1; index < events.size(); ++index)
        EXPECT_LT(events[index - 1].id, events[index].id);
    EXPECT_EQ(events.front().payload["run_id"], "canvas-1");
    // Index 3 follows flow_start, node_start and the first delta, so this is the second delta,
    // whose multi-byte characters must arrive whole.
    EXPECT_EQ(events[3].payload["delta"], "thế giới ✓");

    // The page's event stream carries the same events in the same order.
    ASSERT_TRUE(stream.wait_until([&](auto const& lines) { return lines.size() >= expected.size(); }));
    std::vector<std::string> streamed;
    for (auto const& line : stream.data_lines()) {
        auto message = ordered_json::parse(line);
        EXPECT_EQ(message["event"], RUNNER_EVENT);
        streamed.push_back(type_of(message["payload"]));
    }
    EXPECT_EQ(streamed, expected);
}

TEST_F(RunCommandsTest, SignalAndStopReachTheRunningFlow)
{
    Json const pause = Json::array(
        { { { "id", "pause" }, { "type", "standin_pause" } }, { { "id", "after" }, { "type", "open_url" } } });
    ASSERT_EQ(invoke("run_workflow_json", { { "flowJson", flow(pause) }, { "runId", "pause/1" } })["ok"], true);
    ASSERT_TRUE(wait_for_type("human_pause"));
    EXPECT_EQ(invoke("signal_workflow_run", { { "runId", "pause/1" }, { "signal", "confirm_human_pause" } }), NULL_ANSWER);
    ASSERT_TRUE(wait_for_type("flow_stream_end"));
    auto events = hub.events();
    ASSERT_GE(events.size(), 2u);
    // flow_stream_end is the last event, so the one before it is the flow's result. Comparing the
    // dumped text also pins the key order and the slash in the run id.
    EXPECT_EQ(events[events.size() - 2].payload.dump(), R"({"success":true,"type":"flow_done","run_id":"pause/1"})");

    Json const hang = Json::array({ { { "id", "wait" }, { "type", "standin_hang" } } });
    ASSERT_EQ(invoke("run_workflow_json", { { "flowJson", flow(hang) }, { "runId", "hang/1" } })["ok"], true);
    // Waits for this node's own start before stopping. The first run's events are still in the
    // record, so the node id is what tells the two runs apart.
    ASSERT_TRUE(hub.wait_until([](auto const& all) {
        return std::ranges::any_of(all, [](BridgeEvent const& event) {
            return type_of(event.payload) == "node_start" && event.payload.value("node_id", "") == "wait";
        });
    }));
    EXPECT_EQ(invoke("stop_workflow_run", { { "runId", "hang/1" } }), NULL_ANSWER);
    // The count is two because the paused run already left one flow_stream_end in the hub.
    ASSERT_TRUE(hub.wait_until([](auto const& all) { return count_type(all, "flow_stream_end") == 2; }));
    events = hub.events();
    EXPECT_EQ(events[events.size() - 2].payload["error"], "Stopped by user");

    // A worker that cannot be reached is the only failure of a signal.
    worker.reset();
    auto refused = invoke("stop_workflow_run", { { "runId", "hang/1" } });
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("Failed to stop run: ")) << refused.dump();
}

TEST_F(RunCommandsTest, RunImageWorkflowAnswersTheRecordInDeclaredOrder)
{
    auto const save_dir = (temp / "out" / "ảnh").string();
    auto answer = invoke("run_image_workflow",
        { { "request", { { "prompt", "  a lighthouse " }, { "saveDir", save_dir } } } });
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    auto const& value = answer["value"];
    EXPECT_EQ(keys_of(value), (std::vector<std::string> { "taskId", "status", "workflowId", "prompt", "imagePath",
                                  "previewDataUrl", "logs", "error" }));
    EXPECT_EQ(value["status"], "done");
    EXPECT_EQ(value["workflowId"], "whisk_generate_image");
    // The prompt was sent with spaces around it and comes back trimmed.
    EXPECT_EQ(value["prompt"], "a lighthouse");
    auto const image = std::filesystem::path(value["imagePath"].get<std::string>());
    EXPECT_EQ(image.parent_path(), save_dir);
    EXPECT_TRUE(std::filesystem::exists(image));

    // The request record is read by the table before anything runs.
    auto refused = invoke("run_image_workflow", { { "request", { { "saveDir", save_dir } } } });
    EXPECT_EQ(refused["error"], "invalid args `request` for command `run_image_workflow`: missing field `prompt`");
}

// An image run whose folder to save into or whose reference picture the system would cut at a NUL byte is
// refused before the worker is asked, whichever command asks for it, and no folder is made at the cut path.
TEST_F(RunCommandsTest, ImageRunsRefuseAPathHoldingANulByte)
{
    std::string const cut = (temp / "cut").string();
    // The explicit length of 6 covers the NUL and the five characters of ".evil"; without it the
    // string would end at the NUL and nothing would be appended.
    std::string const with_nul = cut + std::string("\0.evil", 6);
    struct Case {
        char const* command;
        Json request;
    };
    std::vector<Case> const cases = {
        { "run_image_workflow", { { "prompt", "a fox" } } },
        { "run_image_workflow_batch", { { "prompts", { "a fox" } } } },
        { "run_image_workflow_batch_live", { { "prompts", { "a fox" } } } },
        { "run_image_workflow_batch_multi_profile_live", { { "prompts", { "a fox" } }, { "profileIds", { "p1" } } } },
    };
    for (auto const& test : cases) {
        for (auto const& [field, message] : { std::pair { "saveDir", "Invalid saveDir: " },
                 std::pair { "referenceImagePath", "Invalid referenceImagePath: " } }) {
            // A fresh copy for each field, so that only one path is bad at a time and the message
            // must name that one.
            auto request = test.request;
            request[field] = with_nul;
            auto refused = invoke(test.command, { { "request", request } });
            EXPECT_EQ(refused["ok"], false) << test.command << " " << field;
            EXPECT_EQ(refused["error"], std::string(message) + std::string(zolta::PATH_HOLDS_NUL)) << test.command;
        }
    }
    // Checked after all eight refusals, four commands with two fields each: a path cut at the NUL
    // would be exactly this folder.
    EXPECT_FALSE(std::filesystem::exists(cut));
}

TEST_F(RunCommandsTest, LiveBatchSendsItsProgressEventsToThePageInOrder)
{
    auto& stream = open_event_stream();
    Json const request { { "prompts", { "a red fox", "#standin:fail=boom a dog" } },
        { "saveDir", (temp / "out").string() } };
    auto answer = invoke("run_image_workflow_batch_live", { { "request", request } });
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(keys_of(answer["value"]), (std::vector<std::string> { "batchId", "workflowId", "results" }));
    ASSERT_EQ(answer["value"]["results"].size(), 2u);
    EXPECT_EQ(answer["value"]["results"][1]["status"], "failed");

    // Every event was delivered before the command answered; the stream may still be carrying them.
    ASSERT_TRUE(stream.wait_until([](auto const& lines) {
        // Searches the raw line for the inner event; the outer "event" holds the bridge event's
        // name, so it can't match.
        return std::ranges::any_of(lines, [](std::string const& line) { return line.contains(R"("event":"complete")"); });
    }));
    std::vector<std::string> kinds;
    for (auto const& line : stream.data_lines()) {
        auto message = ordered_json::parse(line);
        EXPECT_EQ(message["event"], IMAGE_BATCH_PROGRESS_EVENT);
        auto const& payload = message["payload"];
        EXPECT_EQ(keys_of(payload), PROGRESS_KEYS) << line;
        kinds.push_back(payload["event"].get<std::string>());
    }
    // Each of the two prompts gives a progress and an item, the failing one too, and a single
    // complete closes the batch.
    EXPECT_EQ(kinds, (std::vector<std::string> { "progress", "item", "progress", "item", "complete" }));
}

}

namespace {

TEST_F(RunCommandsTest, ListCommandsAnswerWhileManyLiveBatchesStream)
{
    constexpr std::size_t BATCHES = 20;
    std::vector<std::future<std::string>> batches;
    for (std::size_t index = 0; index < BATCHES; ++index) {
        // Each batch on a profile of its own: one profile runs one batch at a time.
        ProfileEntry profile;
        profile.id = "p" + std::to_string(index);
        profile.name = profile.id;
        profile.profile_dir = (temp / "profiles" / profile.id).string();
        ASSERT_TRUE(state->profiles().with([&](auto& profiles) { profiles.push_back(profile); }));
        Json const request { { "prompts", { "#standin:hang a lighthouse" } }, { "profileId", profile.id },
            { "saveDir", (temp / "out").string() } };
        // The request is captured by value because the loop's copy is gone before the thread is
        // done with it.
        batches.push_back(std::async(std::launch::async,
            [this, request] { return invoke_text("run_image_workflow_batch_live", { { "request", request } }); }));
    }
    // Each batch registers itself as an active run before it streams.
    auto active_runs = [&] {
        // A snapshot that can't be taken counts as no runs, so the wait below simply tries again.
        auto runs = state->active_workflow_runs().snapshot();
        return runs ? runs->size() : std::size_t { 0 };
    };
    // At most 600 looks 50 ms apart, about 30 seconds, before the assertion decides.
    for (int attempt = 0; attempt < 600 && active_runs() < BATCHES; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(active_runs(), BATCHES);

    // An asynchronous list command is answered while every batch still streams (the bridge call would
    // otherwise wait behind them until its client gives up).
    auto listed = invoke("list_flow_files");
    EXPECT_EQ(listed["ok"], true) << listed.dump();
    // Still the full number, which shows the list was answered during the batches and not after
    // some of them had ended.
    EXPECT_EQ(active_runs(), BATCHES);

    // Quitting ends the batches; each command answers.
    worker_calls.request_stop();
    for (auto& batch : batches)
        ASSERT_EQ(batch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}
