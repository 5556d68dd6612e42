#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/document_memory.h"
#include "core/exit_stop.h"
#include "flows/flow_files.h"
#include "flows/flow_transfer.h"
#include "flows/flow_trust.h"
#include "state/worker_state.h"
#include "support/document_budget_limit.h"
#include "support/standin_worker.h"
#include "support/state_fixture.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace zolta::flows;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t IMPORT_MEMORY_MIB = 1024 * 1024;

// A flow whose steps type long texts, up to about `bytes`: its values take about what its text takes.
Json import_memory_flow(std::string const& id, std::size_t bytes, Json script = Json::object())
{
    Json nodes = Json::array();
    for (std::size_t written = 0; written < bytes; written += 64 * 1024)
        nodes.push_back({ { "id", "n" + std::to_string(nodes.size()) }, { "type", "type" },
            { "params", { { "text", std::string(64 * 1024, 'x') } } } });
    return { { "id", id }, { "nodes", std::move(nodes) }, { "__standin", std::move(script) } };
}

// A central state whose worker is the stand-in on a fixed port, so that ensure_worker_running finds it healthy
// and starts none of its own. Besides the checks themselves: what an import holds of the budget of documents from
// outside while others need it (no lock while it waits for room, nothing of the file but the body of the check
// while the worker checks it, no place in line once its caller has gone or the application stops).
class FlowChecksTest : public StateFixture {
protected:
    void SetUp() override
    {
        state = create_state();
        ASSERT_TRUE(state);
        start_worker({});
    }

    void start_worker(std::map<std::string, std::string> environment)
    {
        worker.reset();
        StandinWorkerOptions options;
        options.token = state->worker_token();
        options.environment = std::move(environment);
        auto started = StandinWorker::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        worker = std::move(*started);
        state->worker_port().store(worker->port());
    }

    Result<ImportFlowResult> import_document(Json const& document)
    {
        auto const path = temp / "picked" / "flow.json";
        write_text(path, document.dump());
        return import_flow_file(*state, path);
    }

    fs::path user_file(std::string const& id) const { return state->user_flows_dir() / flow_file_name(id); }

    static Json with_script(Json flow, Json script)
    {
        flow["__standin"] = std::move(script);
        return flow;
    }

    fs::path picked(Json const& flow)
    {
        auto const path = temp / "picked" / (flow["id"].get<std::string>() + ".json");
        write_text(path, flow.dump());
        return path;
    }

    std::future<Result<ImportFlowResult>> import_at_once(fs::path const& path, std::stop_token gone = {})
    {
        return std::async(std::launch::async, [this, path, gone] { return import_flow_file(*state, path, gone); });
    }

    // Waits until the worker holds a check (a flow whose script says "hold"), or `ended` is ready.
    template<typename T>
    void wait_for_held_check(std::future<T> const& ended)
    {
        while (ended.wait_for(1ms) == std::future_status::timeout) {
            auto held = state->worker_client().get("/__standin/held-checks");
            if (held && Json::parse(held->body, nullptr, false).value("held", 0) > 0)
                return;
        }
    }

    void release_held_checks() { (void)state->worker_client().post_json("/__standin/held-checks/release", Json::object()); }

    std::shared_ptr<WorkerState> state;
    std::unique_ptr<StandinWorker> worker;
};

Json const VALID_FLOW = Json::parse(R"({"id": "checked", "nodes": [{"id": "a", "type": "open_page"}, {"id": "b", "type": "click"}]})");

}

TEST_F(FlowChecksTest, ImportStoresAFlowTheWorkerPassesWithItsWarningCount)
{
    Json flow = VALID_FLOW;
    flow["nodes"].push_back({ { "id", "c" }, { "type", "teleport" } });
    flow["nodes"].push_back({ { "id", "d" }, { "type", "levitate" } });
    auto imported = import_document(flow);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(*imported, (ImportFlowResult { .flow_id = "checked", .renamed = false, .warnings = 2 }));
    EXPECT_EQ(read_text(user_file("checked")), flow_document_text(flow));
    auto trust = flow_trust::read_trust(state->flow_trust_path()).value();
    ASSERT_TRUE(trust.flows.contains("checked"));
    EXPECT_EQ(trust.flows["checked"].state, "untrusted");
    EXPECT_EQ(trust.flows["checked"].source, "import");
}

TEST_F(FlowChecksTest, ImportRefusesWhatTheWorkerRefuses)
{
    Json flow = VALID_FLOW;
    flow["nodes"] = { { { "id", "a" } }, "not a node", { { "id", "c" }, { "type", "click" } } };
    EXPECT_EQ(import_document(flow).error(), "File flow không hợp lệ: Node 0 has no type; Node 1 has no type");
    EXPECT_EQ(import_document(with_script(VALID_FLOW, { { "body", { { "ok", false }, { "errors", { 1, 2 } } } } })).error(),
        "File flow không hợp lệ.");
    EXPECT_FALSE(fs::exists(user_file("checked")));
    EXPECT_FALSE(fs::exists(state->flow_trust_path()));
}

TEST_F(FlowChecksTest, ImportReadsTheVerdictWhateverTheStatus)
{
    auto imported = import_document(with_script(VALID_FLOW, { { "status", 500 }, { "body", { { "ok", true } } } }));
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->warnings, 0u);
    EXPECT_TRUE(fs::exists(user_file("checked")));
}

TEST_F(FlowChecksTest, ImportNamesTheWorkersFaults)
{
    auto not_json = import_document(with_script(VALID_FLOW, { { "body", "Internal Server Error" }, { "status", 500 } }));
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().starts_with("Không đọc được kết quả kiểm tra: ")) << not_json.error();

    auto broken_off = import_document(with_script(VALID_FLOW, { { "abort_after", 3 } }));
    ASSERT_FALSE(broken_off);
    EXPECT_TRUE(broken_off.error().starts_with("Không gọi được worker để kiểm tra flow: ")) << broken_off.error();
    EXPECT_FALSE(fs::exists(user_file("checked")));
}

TEST_F(FlowChecksTest, ValidationAnswersTheWorkersReplyUnchanged)
{
    auto verdict = validate_workflow(*state, VALID_FLOW);
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(*verdict, (Json { { "ok", true }, { "errors", Json::array() }, { "warnings", Json::array() } }));

    Json const error_object = { { "detail", { { "code", "bad_flow" }, { "message", "no" } } } };
    EXPECT_EQ(validate_workflow(*state, with_script(VALID_FLOW, { { "status", 422 }, { "body", error_object } })), error_object);
    EXPECT_EQ(validate_workflow(*state, Json::array()),
        (Json { { "ok", false }, { "errors", { "Flow must be an object" } }, { "warnings", Json::array() } }));

    auto not_json = validate_workflow(*state, with_script(VALID_FLOW, { { "body", "<html>" } }));
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().starts_with("Failed to parse validation response: ")) << not_json.error();
    auto broken_off = validate_workflow(*state, with_script(VALID_FLOW, { { "abort_after", 0 } }));
    ASSERT_FALSE(broken_off);
    EXPECT_TRUE(broken_off.error().starts_with("Failed to validate workflow: ")) << broken_off.error();
}

TEST_F(FlowChecksTest, NodeTypesComeFromTheWorker)
{
    auto types = list_node_types(*state);
    ASSERT_TRUE(types) << types.error();
    ASSERT_TRUE(types->contains("node_types"));
    EXPECT_FALSE(types->at("node_types").empty());
    EXPECT_EQ(types->at("node_types").at(0), (Json { { "category", "browser" }, { "label", "Open page" }, { "type", "open_page" } }));
}

TEST_F(FlowChecksTest, NodeTypeFaults)
{
    start_worker({ { "QUORVEX_STANDIN_NODE_TYPES", "error" } });
    EXPECT_EQ(list_node_types(*state), (Json { { "detail", "Node types are not available" } }));

    start_worker({ { "QUORVEX_STANDIN_NODE_TYPES", "not-json" } });
    auto not_json = list_node_types(*state);
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().starts_with("Failed to parse node types: ")) << not_json.error();

    start_worker({ { "QUORVEX_STANDIN_NODE_TYPES", "abort" } });
    auto broken_off = list_node_types(*state);
    ASSERT_FALSE(broken_off);
    EXPECT_TRUE(broken_off.error().starts_with("Failed to list node types: ")) << broken_off.error();
}

TEST_F(FlowChecksTest, EveryCheckCarriesTheWorkerToken)
{
    // A worker given another token refuses the check with a text that is no verdict.
    StandinWorkerOptions options;
    options.token = "another-token";
    auto stranger = StandinWorker::start(std::move(options));
    ASSERT_TRUE(stranger) << stranger.error();
    state->worker_port().store((*stranger)->port());
    auto refused = validate_workflow(*state, VALID_FLOW);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to parse validation response: ")) << refused.error();

    state->worker_port().store(worker->port());
    auto accepted = validate_workflow(*state, VALID_FLOW);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->at("ok"), true);
}

TEST_F(FlowChecksTest, AnImportThatWaitsForRoomHoldsNoLockThatTheHolderItWaitsForNeeds)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    DocumentBudgetLimit const budget(8 * IMPORT_MEMORY_MIB);
    // While the worker checks the flow, another caller goes past the limit.
    auto imported = import_at_once(picked(import_memory_flow("held-check", 3 * IMPORT_MEMORY_MIB, { { "hold", true } })));
    wait_for_held_check(imported);
    DocumentMemory other;
    ASSERT_EQ(other.take(9 * IMPORT_MEMORY_MIB, RoomWait::Never), Room::Granted);
    release_held_checks();
    while (document_budget().waiting() == 0 && imported.wait_for(1ms) == std::future_status::timeout) {
    }
    ASSERT_EQ(document_budget().waiting(), 1u) << "the import found room while another held past the limit";
    // The other caller needs the flows' lock to finish (a flow deleted); the import that waits for its room must
    // not hold it.
    auto deleted = std::async(std::launch::async, [&] { return delete_flow_file(flow_folders_of(*state), "another"); });
    EXPECT_EQ(deleted.wait_for(scaled(10s)), std::future_status::ready) << "the import waits for room holding the lock";
    other.give_back(other.held());
    (void)deleted.get();
    auto const result = imported.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->flow_id, "held-check");
    EXPECT_EQ(document_budget().held(), 0u);
}

TEST_F(FlowChecksTest, AListingAndASmallReadDoNotWaitForAnImportWhoseCheckIsSlow)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    DocumentBudgetLimit const budget(10 * IMPORT_MEMORY_MIB);
    auto const folders = flow_folders_of(*state);
    ASSERT_TRUE(save_flow_file(folders, import_memory_flow("three", 3 * IMPORT_MEMORY_MIB)));
    auto imported = import_at_once(picked(import_memory_flow("checked-slowly", 6 * IMPORT_MEMORY_MIB, { { "hold", true } })));
    // The worker takes its time over the check: the reads do not wait for it.
    wait_for_held_check(imported);
    auto reads = std::async(std::launch::async, [&] {
        auto const loaded = load_flow_file(folders, "three");
        auto const listed = list_flow_files(folders);
        return loaded && listed && !listed->flows.empty();
    });
    EXPECT_EQ(reads.wait_for(scaled(10s)), std::future_status::ready) << "the reads waited for the import's check";
    release_held_checks();
    EXPECT_TRUE(reads.get());
    auto const result = imported.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(document_budget().held(), 0u);
}

TEST_F(FlowChecksTest, AnImportWaitingForRoomLeavesTheLineAtOnceWhenItsCallerGoesOrTheApplicationStops)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    struct Case {
        std::string_view name;
        bool exit;
        std::string_view told;
    };
    Case const cases[] = {
        { "the page that asked is closed", false, NO_DOCUMENT_MEMORY },
        { "the application stops", true, APPLICATION_STOPPING },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        DocumentBudgetLimit const budget(4 * IMPORT_MEMORY_MIB);
        DocumentMemory other;
        ASSERT_EQ(other.take(5 * IMPORT_MEMORY_MIB, RoomWait::Never), Room::Granted);
        std::stop_source page;
        std::stop_source exit;
        set_exit_stop(exit.get_token());
        auto imported = import_at_once(picked(import_memory_flow("waiting", 3 * IMPORT_MEMORY_MIB)), page.get_token());
        while (document_budget().waiting() == 0 && imported.wait_for(1ms) == std::future_status::timeout) {
        }
        ASSERT_EQ(document_budget().waiting(), 1u);
        (test.exit ? exit : page).request_stop();
        ASSERT_EQ(imported.wait_for(scaled(10s)), std::future_status::ready) << "the import stayed in line";
        auto const result = imported.get();
        set_exit_stop({});
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(test.told), std::string::npos) << result.error();
        EXPECT_EQ(document_budget().waiting(), 0u);
        EXPECT_EQ(document_budget().held(), other.held());
    }
}

// A state whose worker can neither be reached nor started: no worker entry and nothing on its fixed port.
class FlowChecksWithoutWorkerTest : public StateFixture {};

TEST_F(FlowChecksWithoutWorkerTest, AWorkerThatCannotStartIsTheAnswer)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    auto const start_error = state->worker_entry_path().error();
    auto const path = temp / "picked.json";
    write_text(path, VALID_FLOW.dump());

    EXPECT_EQ(import_flow_file(*state, path).error(), start_error);
    EXPECT_EQ(validate_workflow(*state, VALID_FLOW).error(), start_error);
    EXPECT_EQ(list_node_types(*state).error(), start_error);
    EXPECT_FALSE(fs::exists(state->user_flows_dir() / "checked.json"));
}
