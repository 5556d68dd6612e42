#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flows/flow_files.h"
#include "flows/flow_transfer.h"
#include "flows/flow_trust.h"
#include "state/worker_state.h"
#include "support/standin_worker.h"
#include "support/state_fixture.h"

using namespace zolta;
using namespace zolta::flows;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A central state whose worker is the stand-in on a fixed port, so that ensure_worker_running finds it healthy
// and starts none of its own.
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
