/*
 * Drives the workflow commands over one temporary data folder and checks what is left after a
 * restart. `start` replaces both the state and the commands bound to it, so a list read afterwards
 * comes from the settings file and the built-in workflows, not from the memory of the earlier
 * state. The tests save, edit, export, import and delete workflows and compare the list before and
 * after. Refused calls are checked by their message and by the list staying as it was.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "flows/workflow_builtins.h"
#include "json/strict_json.h"
#include "shell/commands/command_domains.h"
#include "state/worker_state.h"
#include "support/bound_commands.h"
#include "support/state_fixture.h"

using namespace zolta;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The workflow commands as the web UI calls them, with the settings file as the only memory between two
// starts of the application: what the commands save must read back, and the start-up merge must put the
// built-in workflows first again.
class WorkflowCommandsIpcTest : public StateFixture {
protected:
    void SetUp() override { start(); }

    // A start of the application over the same data folder.
    void start()
    {
        // The commands were built on the old state, so they are dropped first. The fixture's own
        // hold on that state ends only when the assignment below replaces it.
        commands.reset();
        state = create_state();
        ASSERT_TRUE(state);
        commands = std::make_unique<BoundCommands>(state, shell::bind_flow_commands);
    }

    // A refusal is recorded without ending the test, and the caller gets a null value. A later
    // `.at` on that value throws, which fails the test as well.
    OrderedJson must_call(std::string_view name, Json const& args = Json::object())
    {
        auto answer = commands->call(name, args);
        EXPECT_TRUE(answer) << name << ": " << answer.error();
        return answer ? *answer : OrderedJson();
    }

    std::vector<std::string> listed_ids()
    {
        std::vector<std::string> ids;
        for (auto const& workflow : must_call("list_workflows"))
            ids.push_back(workflow.at("id").get<std::string>());
        return ids;
    }

    // Taken from the table itself, in its order, so the tests need no change when a built-in
    // workflow is added.
    static std::vector<std::string> builtin_ids()
    {
        std::vector<std::string> ids;
        for (auto const& builtin : BUILTIN_WORKFLOWS)
            ids.emplace_back(builtin.id);
        return ids;
    }

    // Carries no `id`, so saving it creates a workflow whose ID comes from the name: "First"
    // becomes `custom-first`.
    static Json save_request(std::string name)
    {
        return { { "request",
            { { "name", std::move(name) }, { "workflowId", "browser_automation" },
                { "steps", { { { "stepType", "goto" }, { "value", "https://example.test/" } } } } } } };
    }

    std::shared_ptr<WorkerState> state;
    std::unique_ptr<BoundCommands> commands;
};

}

TEST_F(WorkflowCommandsIpcTest, SavedEditedAndImportedWorkflowsSurviveARestartBehindTheBuiltIns)
{
    auto const first = must_call("save_workflow", save_request("First"));
    auto const second = must_call("save_workflow", save_request("Second"));
    ASSERT_EQ(first.at("id"), "custom-first");
    ASSERT_EQ(second.at("id"), "custom-second");

    // An edit keeps the workflow's place in the list.
    auto edit = save_request("First renamed");
    // Naming an existing ID turns the save into an edit. The ID stays `custom-first` although the
    // name is now "First renamed".
    edit["request"]["id"] = "custom-first";
    edit["request"]["enabled"] = false;
    auto const edited = must_call("save_workflow", edit);
    EXPECT_EQ(edited.at("name"), "First renamed");

    auto const path = (temp / "custom-second.quorvex-workflow.json").string();
    must_call("export_workflow", { { "id", "custom-second" }, { "path", path } });
    // The original is still listed at this point, so the copy's ID is taken from the answer below
    // instead of being written out.
    auto const imported = must_call("import_workflow", { { "path", path } });
    auto const before_restart = must_call("list_workflows");

    start();
    auto expected_ids = builtin_ids();
    expected_ids.insert(expected_ids.end(), { "custom-first", "custom-second", imported.at("id").get<std::string>() });
    EXPECT_EQ(listed_ids(), expected_ids);
    // The records come back exactly as they were answered, key order and all.
    EXPECT_EQ(must_call("list_workflows"), before_restart);
    // The list starts with the built-in workflows, so the index equal to their number is the first
    // custom one, the edited workflow. Comparing the dumped text includes the order of its keys.
    EXPECT_EQ(json::dump_json(must_call("list_workflows").at(builtin_ids().size())), json::dump_json(edited));
}

TEST_F(WorkflowCommandsIpcTest, DeletionOfACustomWorkflowReachesTheNextStart)
{
    must_call("save_workflow", save_request("Gone"));
    // The answer tells whether a workflow was deleted: true here, false for the built-in one
    // below.
    EXPECT_EQ(must_call("delete_workflow", { { "id", "custom-gone" } }), OrderedJson(true));
    // Built-in workflows stay whatever is asked, and asking is no error.
    EXPECT_EQ(must_call("delete_workflow", { { "id", "browser_automation" } }), OrderedJson(false));
    start();
    EXPECT_EQ(listed_ids(), builtin_ids());
}

TEST_F(WorkflowCommandsIpcTest, RefusalsReachThePageAsTheirMessages)
{
    struct Case {
        char const* command;
        Json args;
        // Only the beginning of the error is compared. The messages that end in a colon and a
        // space are followed by the reason for the file error, which the test leaves open.
        std::string message;
    };
    auto built_in_edit = save_request("X");
    // The ID of a built-in workflow makes this an edit of it, which is refused.
    built_in_edit["request"]["id"] = "whisk_generate_image";
    auto image_request = save_request("X");
    image_request["request"]["mediaType"] = "image";
    // The folder is not there, so the export has to fail. The last check of the test makes sure
    // that the attempt did not create it.
    auto const missing_folder = temp / "no folder" / "x.json";
    std::vector<Case> const cases {
        { "save_workflow", { { "request", { { "workflowId", "browser_automation" } } } },
            "invalid args `request` for command `save_workflow`: missing field `name`" },
        { "save_workflow", built_in_edit, "Built-in workflow cannot be edited." },
        { "save_workflow", image_request, "Custom workflows are browser automations only (media_type = browser)." },
        { "export_workflow", { { "id", "custom-none" }, { "path", (temp / "x.json").string() } },
            "Workflow not found: custom-none" },
        { "export_workflow", { { "id", "browser_automation" }, { "path", missing_folder.string() } },
            "Failed to write export file " + quoted_path(missing_folder) + ": " },
        { "import_workflow", { { "path", (temp / "absent.json").string() } },
            "Failed to read workflow file " + quoted_path(temp / "absent.json") + ": " },
    };
    auto const listed_before = must_call("list_workflows");
    for (auto const& [command, args, message] : cases) {
        auto answer = commands->call(command, args);
        ASSERT_FALSE(answer) << command << " " << args.dump();
        EXPECT_TRUE(answer.error().starts_with(message)) << answer.error();
    }
    // None of the refused calls, the saves and the import included, left anything behind in the
    // list.
    EXPECT_EQ(must_call("list_workflows"), listed_before);
    EXPECT_FALSE(fs::exists(missing_folder.parent_path()));
}
