#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "core/text.h"
#include "flows/flow_files.h"
#include "json/strict_json.h"
#include "shell/app_handle.h"
#include "shell/command_dispatcher.h"
#include "shell/commands/command_domains.h"
#include "state/worker_state.h"
#include "support/command_answers.h"
#include "support/passing_failures.h"
#include "support/standin_worker.h"
#include "support/state_fixture.h"
#include "support/unreadable_file.h"

using namespace zolta;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The flow and workflow commands as the web UI calls them: by name, with camelCase arguments, read by the
// command table's rows and answered as the JSON the page receives.
class FlowCommandsTest : public StateFixture {
protected:
    void SetUp() override
    {
        state = create_state();
        ASSERT_TRUE(state);
        app.manage(state);
        shell::bind_all_commands(bindings);
    }

    ~FlowCommandsTest() override { runtime.shutdown(); }

    // The arguments keep their members in the order written, as the page's do.
    Result<OrderedJson> call(std::string_view name, OrderedJson args = OrderedJson::object())
    {
        auto const* row = shell::find_command(name);
        if (!row)
            return fail("no row for {}", name);
        for (auto const& [bound, handler] : bindings.entries()) {
            if (bound == name)
                return answer_value(shell::dispatch_command(*row, handler, app, args));
        }
        return fail("{} is not bound", name);
    }

    // The text the page receives for a successful call.
    std::string answer_text(std::string_view name, OrderedJson args = OrderedJson::object())
    {
        auto answer = call(name, std::move(args));
        if (!answer) {
            ADD_FAILURE() << name << ": " << answer.error();
            return {};
        }
        return json::dump_json(*answer);
    }

    fs::path user_file(std::string const& id) const { return state->user_flows_dir() / flows::flow_file_name(id); }

    Runtime runtime { 1 };
    shell::AppHandle app { runtime, {} };
    shell::CommandBindings bindings;
    std::shared_ptr<WorkerState> state;
};

std::vector<std::string> keys_of(OrderedJson const& object)
{
    std::vector<std::string> keys;
    for (auto const& item : object.items())
        keys.push_back(item.key());
    return keys;
}

}

TEST_F(FlowCommandsTest, FlowFilesThroughTheirCommands)
{
    EXPECT_EQ(answer_text("list_flow_files"), "[]");
    EXPECT_EQ(answer_text("save_flow_file", { { "flowJson", { { "id", "b-flow" }, { "title", "B" }, { "z", 1 }, { "a", 2 } } } }),
        json::dump_json(OrderedJson(path_text(user_file("b-flow")))));
    write_text(user_file("a-flow"), R"({"title": "A", "inputs": [{"name": "q"}]})");

    auto listing = call("list_flow_files");
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->size(), 2u);
    EXPECT_EQ(listing->at(0).at("id"), "a-flow");
    EXPECT_EQ(keys_of(listing->at(0)), (std::vector<std::string> { "id", "title", "description", "tags", "coverImage",
                                           "coverAuto", "coverVersion", "modifiedAt", "inputs", "filePath" }));
    EXPECT_EQ(keys_of(listing->at(0).at("inputs").at(0)),
        (std::vector<std::string> { "name", "typeName", "required", "default", "description", "label", "options" }));

    // A saved flow document comes back with its members in ascending key order, as its file holds them.
    EXPECT_EQ(answer_text("load_flow_file", { { "flowId", "b-flow" } }), R"({"a":2,"id":"b-flow","title":"B","z":1})");

    // Optional metadata that is missing or null removes its key; the tags are always set.
    EXPECT_EQ(answer_text("save_flow_meta", { { "flowId", "b-flow" }, { "title", nullptr }, { "description", "D" }, { "tags", { "t" } } }),
        "null");
    EXPECT_EQ(answer_text("load_flow_file", { { "flowId", "b-flow" } }), R"({"a":2,"description":"D","id":"b-flow","tags":["t"],"z":1})");

    EXPECT_EQ(answer_text("duplicate_flow_file", { { "flowId", "b-flow" } }), R"("b-flow-copy")");
    EXPECT_EQ(call("load_flow_file", { { "flowId", "b-flow-copy" } })->at("title"), "b-flow (Copy)");

    auto const exported = (temp / "b.json").string();
    EXPECT_EQ(answer_text("export_flow_file", { { "flowId", "b-flow" }, { "path", exported } }), json::dump_json(OrderedJson(exported)));
    EXPECT_EQ(read_text(exported), read_text(user_file("b-flow")));

    EXPECT_EQ(answer_text("delete_flow_file", { { "flowId", "b-flow" } }), R"({"deleted":true,"revertedToBundled":false})");
    EXPECT_EQ(call("delete_flow_file", { { "flowId", "b-flow" } }).error(), "Không tìm thấy flow 'b-flow'.");
    EXPECT_EQ(call("load_flow_file", { { "flowId", "../b-flow" } }).error(),
        "Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed");
}

TEST_F(FlowCommandsTest, WorkflowsThroughTheirCommands)
{
    auto saved = call("save_workflow", { { "request", { { "name", "Mine" }, { "workflowId", "" }, { "status", "ignored" } } } });
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(keys_of(*saved), (std::vector<std::string> { "id", "name", "workflowId", "provider", "mediaType", "status",
                                   "enabled", "editable", "promptPrefix", "promptSuffix", "defaultStyleHint", "steps" }));
    EXPECT_EQ(saved->at("id"), "custom-mine");
    EXPECT_EQ(call("list_workflows")->back(), *saved);

    auto const path = (temp / "custom-mine.quorvex-workflow.json").string();
    EXPECT_EQ(answer_text("export_workflow", { { "id", "custom-mine" }, { "path", path } }), json::dump_json(OrderedJson(path)));
    auto imported = call("import_workflow", { { "path", path } });
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_NE(imported->at("id"), "custom-mine");

    EXPECT_EQ(answer_text("delete_workflow", { { "id", "custom-mine" } }), "true");
    EXPECT_EQ(answer_text("delete_workflow", { { "id", "custom-mine" } }), "false");
    EXPECT_EQ(answer_text("delete_workflow", { { "id", "whisk_generate_image" } }), "false");
}

TEST_F(FlowCommandsTest, WorkerChecksThroughTheirCommands)
{
    StandinWorkerOptions options;
    options.token = state->worker_token();
    auto worker = StandinWorker::start(std::move(options));
    ASSERT_TRUE(worker) << worker.error();
    state->worker_port().store((*worker)->port());

    EXPECT_EQ(answer_text("validate_workflow", { { "flowJson", { { "nodes", { { { "type", "warp" } } } } } } }),
        R"({"errors":[],"ok":true,"warnings":[{"code":"UNKNOWN_NODE_TYPE","hint":"Replace the node with one of the worker's node types.","message":"Unknown node type: warp","node_id":null}]})");
    auto types = call("list_node_types");
    ASSERT_TRUE(types) << types.error();
    EXPECT_TRUE(types->at("node_types").is_array());

    auto const picked = temp / "picked.json";
    write_text(picked, R"({"id": "picked", "nodes": []})");
    EXPECT_EQ(answer_text("import_flow_file", { { "path", picked.string() } }), R"({"flowId":"picked","renamed":false,"warnings":0})");
    EXPECT_EQ(answer_text("import_flow_file", { { "path", picked.string() } }), R"({"flowId":"picked-import","renamed":true,"warnings":0})");
}

TEST_F(FlowCommandsTest, AListingListsEveryFlowOrSaysItCouldNot)
{
    write_text(user_file("small"), R"({"id":"small","title":"S"})");
    // Past the share of a document that is always granted, so that reading it needs room in the documents' memory.
    write_text(user_file("large"), R"({"id":"large","title":"L","notes":")" + std::string(3 * 1024 * 1024, 'x') + "\"}");
    for (auto failure : { PassingFailure::ExitBegun, PassingFailure::FullFileTable, PassingFailure::HeldBudget }) {
        SCOPED_TRACE(passing_failure_name(failure));
        Result<OrderedJson> listing;
        while_failing(failure, [&] { listing = call("list_flow_files"); });
        ASSERT_FALSE(listing) << "a short listing: " << json::dump_json(*listing);
        EXPECT_NE(listing.error().find(passing_failure_words(failure)), std::string::npos) << listing.error();
    }
    auto listing = call("list_flow_files");
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->size(), 2u);
}

// A trust file that cannot be read takes no flow out of the library: the listing lists every flow, and the trust
// command, which the page reads with it, says which file could not be read. A copy of a flow that may need review
// is refused with the same words.
TEST_F(FlowCommandsTest, AnUnreadableTrustFileLeavesTheLibraryListed)
{
    write_text(user_file("mine"), R"({"id":"mine","title":"Mine"})");
    write_text(user_file("other"), R"({"id":"other"})");
    auto const trust_file = quoted_path(state->flow_trust_path());
    for (auto const& cause : unreadable_file_causes()) {
        SCOPED_TRACE(cause.name);
        fs::remove_all(state->flow_trust_path());
        cause.make(state->flow_trust_path());
        auto listing = call("list_flow_files");
        ASSERT_TRUE(listing) << listing.error();
        std::vector<std::string> ids;
        for (auto const& summary : *listing)
            ids.push_back(summary.at("id"));
        EXPECT_EQ(ids, (std::vector<std::string> { "mine", "other" }));

        auto trust = call("get_flow_trust");
        ASSERT_FALSE(trust) << json::dump_json(*trust);
        EXPECT_NE(trust.error().find(trust_file), std::string::npos) << trust.error();

        auto copy = call("duplicate_flow_file", { { "flowId", "mine" } });
        ASSERT_FALSE(copy) << json::dump_json(*copy);
        EXPECT_NE(copy.error().find(trust_file), std::string::npos) << copy.error();
        EXPECT_FALSE(fs::exists(user_file("mine-copy")));
    }
}
