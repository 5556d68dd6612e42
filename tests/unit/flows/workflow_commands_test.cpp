/*
 * Runs the workflow commands (save, delete, import, export and detail) against a real WorkerState
 * whose settings file lies in a temporary folder. The tests look at both places a workflow lives:
 * the list in memory, through workflows and get_workflow_detail_internal, and the settings file,
 * through stored_ids or its raw text. Most refusals must leave both as they were. A failed
 * settings write is the exception, as the change then stays in memory. Saving and importing share
 * the size limits, which are tested with large generated workflows.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "flows/workflow_builtins.h"
#include "flows/workflow_commands.h"
#include "json/strict_json.h"
#include "support/document_budget_limit.h"
#include "support/state_fixture.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace zolta::flows;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

class WorkflowCommandsTest : public StateFixture {
protected:
    void SetUp() override
    {
        state = create_state();
        // A fatal failure in SetUp keeps the test body from running, so tests can use state
        // without checking it.
        ASSERT_TRUE(state);
    }

    // Leaves the id unset, which makes the save create a workflow; a test that wants an edit sets
    // the id afterwards.
    static SaveWorkflowRequest request_named(std::string name)
    {
        SaveWorkflowRequest request;
        request.name = std::move(name);
        request.workflow_id = "browser_automation";
        return request;
    }

    // A failed listing comes back as an empty list, so tests of a broken lock check the commands'
    // own errors instead.
    std::vector<WorkflowDefinition> workflows() { return state->list_workflows().value_or(std::vector<WorkflowDefinition> {}); }

    // The workflows the settings file holds now.
    std::vector<std::string> stored_ids()
    {
        // Reads the file afresh on each call, so it shows what was written and not what the state
        // remembers.
        auto parsed = json::parse_json_strict(read_text(settings_path()));
        std::vector<std::string> ids;
        // A missing or unreadable file and one without workflows all give an empty list. A check
        // that an id is absent therefore passes for these too.
        if (!parsed || !parsed->contains("workflows"))
            return ids;
        for (auto const& workflow : parsed->at("workflows"))
            ids.push_back(workflow.at("id").get<std::string>());
        return ids;
    }

    // Makes every later settings write fail: the file's place is taken by a folder that is not empty.
    void block_settings_writes()
    {
        // The file must be removed first, because a folder cannot be created over it. Call this
        // once per test: a second remove would meet a folder that is not empty and throw.
        fs::remove(settings_path());
        fs::create_directories(settings_path() / "occupied");
    }

    std::shared_ptr<WorkerState> state;
};

}

TEST_F(WorkflowCommandsTest, SavingANewWorkflowAppendsACustomBrowserAutomation)
{
    auto const before = workflows().size();
    auto request = request_named("  My Flow  ");
    // A blank engine is taken as browser_automation, and a blank provider further down as that
    // engine's default.
    request.workflow_id = "  ";
    request.media_type = "Browser";
    request.provider = "  ";
    request.prompt_prefix = "  ";
    request.prompt_suffix = " tail ";
    auto saved = save_workflow_internal(request, *state);
    ASSERT_TRUE(saved) << saved.error();
    // The id comes from the trimmed name: "My Flow" turns into "my-flow" behind "custom-".
    EXPECT_EQ(saved->id, "custom-my-flow");
    EXPECT_EQ(saved->name, "My Flow");
    EXPECT_EQ(saved->workflow_id, "browser_automation");
    EXPECT_EQ(saved->provider, "Browser Automation");
    EXPECT_EQ(saved->media_type, "browser");
    EXPECT_EQ(saved->status, "ready");
    EXPECT_TRUE(saved->enabled);
    EXPECT_TRUE(saved->editable);
    EXPECT_EQ(saved->prompt_prefix, std::nullopt);
    EXPECT_EQ(saved->prompt_suffix, "tail");
    // The request named no steps, so they were filled in by the save.
    EXPECT_FALSE(saved->steps.empty());

    auto const list = workflows();
    ASSERT_EQ(list.size(), before + 1);
    EXPECT_EQ(list.back(), *saved);
    // Being last in the file as well shows that the save reached the disk, not just the list.
    EXPECT_EQ(stored_ids().back(), "custom-my-flow");

    // A second workflow of the same name gets the time after its id.
    auto second = save_workflow_internal(request_named("My Flow"), *state);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->id.starts_with("custom-my-flow-")) << second->id;
    // The prefix check alone would accept an id that ends at the dash.
    EXPECT_GT(second->id.size(), std::string("custom-my-flow-").size());
}

TEST_F(WorkflowCommandsTest, SavingRefusesWhatIsNoCustomBrowserAutomation)
{
    struct Case {
        SaveWorkflowRequest request;
        char const* message;
    };
    // Each case starts from a request that would be accepted and spoils one field, so the message
    // can be traced to that field.
    auto with = [](auto change) {
        auto request = request_named("Name");
        change(request);
        return request;
    };
    // "#!" is a name that is not blank yet leaves nothing to build an id from. The last two cases
    // set an id, which asks for an edit: built-in workflows refuse it, and an unknown id is an
    // error, not a new workflow.
    std::vector<Case> const cases {
        { with([](auto& request) { request.name = " \t "; }), "Workflow name cannot be empty" },
        { with([](auto& request) { request.workflow_id = "whisk_generate_image"; }),
            "Custom workflows are browser automations only (workflow_id = browser_automation)." },
        { with([](auto& request) { request.media_type = "image"; }),
            "Custom workflows are browser automations only (media_type = browser)." },
        { with([](auto& request) { request.name = "#!"; }), "Workflow name must contain at least one alphanumeric character" },
        { with([](auto& request) { request.steps = std::vector<SaveWorkflowStepRequest> { SaveWorkflowStepRequest { std::nullopt, "fly", std::nullopt, std::nullopt, std::nullopt, std::nullopt } }; }),
            "Unsupported step_type: fly" },
        { with([](auto& request) { request.id = "whisk_generate_image"; }), "Built-in workflow cannot be edited." },
        { with([](auto& request) { request.id = "custom-nothing"; }), "Workflow not found: custom-nothing" },
    };
    auto const before = workflows();
    // Comparing the raw text also catches a rewrite that would leave the ids alike but alter
    // something else.
    auto const settings_before = read_text(settings_path());
    for (auto const& [request, message] : cases)
        EXPECT_EQ(save_workflow_internal(request, *state).error(), message) << message;
    EXPECT_EQ(workflows(), before);
    EXPECT_EQ(read_text(settings_path()), settings_before);
}

TEST_F(WorkflowCommandsTest, EditingChangesAWorkflowInPlace)
{
    ASSERT_TRUE(save_workflow_internal(request_named("First"), *state));
    ASSERT_TRUE(save_workflow_internal(request_named("Second"), *state));
    // Puts a status in place that no request can carry here, so that "ready" after the edit shows
    // the save resets it.
    ASSERT_TRUE(state->workflows().with([](auto& list) {
        for (auto& workflow : list) {
            if (workflow.id == "custom-first")
                workflow.status = "broken";
        }
    }));

    auto edit = request_named("Renamed");
    // The id decides which workflow is changed. It stays "custom-first" although the new name
    // would give "custom-renamed".
    edit.id = "custom-first";
    edit.enabled = false;
    edit.provider = " Mine ";
    auto saved = save_workflow_internal(edit, *state);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->id, "custom-first");
    EXPECT_EQ(saved->name, "Renamed");
    EXPECT_EQ(saved->status, "ready");
    EXPECT_EQ(saved->provider, "Mine");
    EXPECT_FALSE(saved->enabled);
    EXPECT_TRUE(saved->editable);

    auto const list = workflows();
    ASSERT_GE(list.size(), 2u);
    // The place in the list is kept too: second from the end, still ahead of "custom-second".
    EXPECT_EQ(list[list.size() - 2], *saved);
    EXPECT_EQ(list.back().id, "custom-second");
    EXPECT_EQ(get_workflow_detail_internal("custom-first", *state), *saved);
    // Ids are compared with their case, so a different capital is a different workflow.
    EXPECT_EQ(get_workflow_detail_internal("custom-First", *state).error(), "Workflow not found: custom-First");
}

TEST_F(WorkflowCommandsTest, DeletingRemovesOnlyCustomWorkflows)
{
    ASSERT_TRUE(save_workflow_internal(request_named("Gone"), *state));
    auto const settings_before = read_text(settings_path());
    // A built-in or unknown id is answered with false, not with an error, and the settings file
    // stays as it is.
    EXPECT_EQ(delete_workflow(*state, "whisk_generate_image"), false);
    EXPECT_EQ(delete_workflow(*state, "custom-unknown"), false);
    EXPECT_EQ(read_text(settings_path()), settings_before);
    EXPECT_TRUE(get_workflow_detail_internal("whisk_generate_image", *state));

    EXPECT_EQ(delete_workflow(*state, "custom-gone"), true);
    EXPECT_FALSE(get_workflow_detail_internal("custom-gone", *state));
    EXPECT_EQ(std::ranges::count(stored_ids(), "custom-gone"), 0);
}

TEST_F(WorkflowCommandsTest, ExportWritesATransferFileThatImportReadsBack)
{
    auto request = request_named("Shared");
    // An optional field is filled in so that the round trip covers more than the required ones.
    request.default_style_hint = "dark";
    auto saved = save_workflow_internal(request, *state);
    ASSERT_TRUE(saved) << saved.error();

    auto const path = (temp / "custom-shared.quorvex-workflow.json").string();
    // Taken before the export as a lower bound for its time stamp; an exact time could not be
    // predicted.
    auto const before = WorkerState::now_millis();
    EXPECT_EQ(export_workflow(*state, "custom-shared", path), path);
    auto const text = read_text(path);
    // Fixes the layout of the file as well as its content: two-space indentation, version first,
    // no newline at the end.
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"exportedAt\": ")) << text;
    EXPECT_FALSE(text.ends_with("\n"));
    auto transfer = json::parse_record<WorkflowTransferFile>(text);
    ASSERT_TRUE(transfer) << transfer.error();
    EXPECT_EQ(transfer->workflow, *saved);
    EXPECT_GE(transfer->exported_at, before);

    // Each import is a new workflow; neither replaces the exported one.
    auto first = import_workflow(*state, path);
    auto second = import_workflow(*state, path);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // The plain id "custom-shared" is taken, so both imports need a longer one, and the two must
    // differ even when they follow each other at once.
    EXPECT_NE(first->id, second->id);
    EXPECT_NE(first->id, "custom-shared");
    EXPECT_EQ(first->name, "Shared");
    EXPECT_EQ(first->default_style_hint, "dark");
    EXPECT_EQ(first->steps, saved->steps);
    EXPECT_EQ(get_workflow_detail_internal("custom-shared", *state), *saved);
    EXPECT_EQ(std::ranges::count(stored_ids(), second->id), 1);
}

// What a workflow's export takes once read grows with its steps far more than its text, since every key of
// every step is written out: a workflow whose export its own import would refuse is refused at its first save
// (whether saved or imported) with a message that says so, and nothing is kept; a large one within the rule
// goes out and comes back whole.
TEST_F(WorkflowCommandsTest, AWorkflowIsKeptOnlyWhenItsExportReadsBack)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    // The step counts below were picked to fall on either side of this 32 MiB limit: 60,000 and
    // 45,000 are refused, 5,000 pass. A change to it means checking them again.
    DocumentBudgetLimit const budget(32 * 1024 * 1024);
    auto with_steps = [](std::string name, std::size_t count) {
        auto request = request_named(std::move(name));
        request.steps.emplace();
        SaveWorkflowStepRequest step;
        step.step_type = "wait";
        // Copies one step with nothing but its type set, so the size comes from the number of
        // steps and not from their text.
        request.steps->assign(count, step);
        return request;
    };
    auto const ids_before = stored_ids();

    auto refused = save_workflow_internal(with_steps("Huge", 60'000), *state);
    ASSERT_FALSE(refused);
    // Only the first digits of the count are compared, since the save may add steps of its own:
    // 60,000 and 60,002 both begin with 600.
    EXPECT_TRUE(refused.error().starts_with(fmt::format("{} with its 600", WORKFLOW_TOO_LARGE))) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(
        fmt::format(" steps, its export file could not be imported again: {}", json::VALUES_TOO_LARGE)))
        << refused.error();
    EXPECT_EQ(stored_ids(), ids_before);
    // The file was checked above; this checks the list in memory.
    EXPECT_EQ(get_workflow_detail_internal("custom-huge", *state).error(), "Workflow not found: custom-huge");

    // An edit that would make an existing workflow too large leaves it as it was.
    auto small = save_workflow_internal(with_steps("Grows", 3), *state);
    ASSERT_TRUE(small) << small.error();
    auto grown = with_steps("Grows", 45'000);
    // With the id set this is an edit, so the refusal has to protect the existing three-step
    // workflow.
    grown.id = small->id;
    auto refused_edit = save_workflow_internal(grown, *state);
    ASSERT_FALSE(refused_edit);
    EXPECT_TRUE(refused_edit.error().starts_with(WORKFLOW_TOO_LARGE)) << refused_edit.error();
    EXPECT_EQ(get_workflow_detail_internal(small->id, *state), *small);

    // A bare workflow file whose steps the import completes is refused the same way.
    Json bare = { { "id", "x" }, { "name", "Bare" }, { "workflowId", "browser_automation" }, { "provider", "" },
        { "mediaType", "browser" }, { "status", "" }, { "steps", Json::array() } };
    // Labels are left blank so that the import has something to fill in. The finished workflow is
    // therefore larger than this file suggests.
    for (int index = 0; index < 45'000; ++index)
        bare["steps"].push_back({ { "id", fmt::format("s{}", index) }, { "stepType", "wait" }, { "label", "" } });
    auto const bare_path = temp / "bare.json";
    write_text(bare_path, bare.dump());
    auto refused_import = import_workflow(*state, bare_path);
    ASSERT_FALSE(refused_import);
    EXPECT_TRUE(refused_import.error().starts_with(WORKFLOW_TOO_LARGE)) << refused_import.error();

    // The other side of the limit: a refusal that came too early would fail here.
    auto large = save_workflow_internal(with_steps("Large", 5'000), *state);
    ASSERT_TRUE(large) << large.error();
    auto const path = (temp / "large.json").string();
    ASSERT_EQ(export_workflow(*state, large->id, path), path);
    auto imported = import_workflow(*state, path);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->steps, large->steps);
}

TEST_F(WorkflowCommandsTest, ImportTakesABareWorkflowAndIgnoresItsIdStatusAndEditableFlag)
{
    auto const path = temp / "bare.json";
    // The id is that of a built-in workflow, and the engine and media type need trimming, the
    // latter lower case as well.
    write_text(path, R"({"id": "whisk_generate_image", "name": " Bare ", "workflowId": " browser_automation ",
        "provider": "", "mediaType": " BROWSER ", "status": "draft", "enabled": false, "editable": false,
        "promptPrefix": "  ", "steps": [{"id": "s1", "stepType": "goto", "label": "Go", "value": "https://x.test"}]})");
    auto imported = import_workflow(*state, path);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->id, "custom-bare");
    EXPECT_EQ(imported->name, "Bare");
    EXPECT_EQ(imported->provider, "Browser Automation");
    EXPECT_EQ(imported->media_type, "browser");
    EXPECT_EQ(imported->status, "ready");
    // Unlike status and editable, the enabled flag is taken from the file.
    EXPECT_FALSE(imported->enabled);
    EXPECT_TRUE(imported->editable);
    EXPECT_EQ(imported->prompt_prefix, std::nullopt);
    // Searches for the step instead of comparing the whole list, because the import may put steps
    // of its own around it.
    EXPECT_TRUE(std::ranges::any_of(imported->steps, [](auto const& step) { return step.id == "s1"; }));
    // The built-in workflow whose id the file borrowed must not have been replaced.
    EXPECT_EQ(get_workflow_detail_internal("whisk_generate_image", *state)->name, "Generate with Whisk");
}

TEST_F(WorkflowCommandsTest, ImportRefusals)
{
    auto const builtin_export = temp / "whisk.json";
    // Exporting a built-in workflow is allowed; it is the import of that file which is refused, in
    // the first case below.
    ASSERT_TRUE(export_workflow(*state, "whisk_generate_image", builtin_export.string()));

    struct Case {
        std::string text;
        std::string message;
    };
    // Messages are compared by their beginning, as the parser may add details after it. The two
    // cases with a missing and a doubled id show that a file which is valid JSON can still fail as
    // a workflow.
    for (auto const& [text, message] : std::vector<Case> {
             { read_text(builtin_export), "Only browser automation workflows can be imported right now." },
             { R"({"id": "x", "name": "X", "workflowId": "browser_automation", "provider": "", "mediaType": " ", "status": ""})",
                 "Only browser automation workflows can be imported right now." },
             { R"({"id": "x", "name": "  ", "workflowId": "browser_automation", "provider": "", "mediaType": "browser", "status": ""})",
                 "Imported workflow name cannot be empty" },
             { "not json", "Invalid workflow file format: " },
             { R"({"version": 1, "exportedAt": 0})", "Invalid workflow file format: missing field `id`" },
             { R"({"id": "x", "id": "y", "name": "X", "workflowId": "browser_automation", "provider": "", "mediaType": "browser", "status": ""})",
                 "Invalid workflow file format: duplicate field `id`" },
         }) {
        auto const path = temp / "import.json";
        write_text(path, text);
        auto imported = import_workflow(*state, path);
        ASSERT_FALSE(imported) << text;
        EXPECT_TRUE(imported.error().starts_with(message)) << imported.error();
    }
    // The quotes in the folder name make sure the path is escaped in the message, as quoted_path
    // does it.
    auto const missing = temp / "dir \"q\"" / "missing.json";
    EXPECT_TRUE(import_workflow(*state, missing).error().starts_with("Failed to read workflow file " + quoted_path(missing) + ": "))
        << import_workflow(*state, missing).error();
}

TEST_F(WorkflowCommandsTest, AWorkflowPastWhatTheSettingsMayHoldIsRefusedAndNothingChanges)
{
    // A bare workflow file whose one step's value makes it take about `bytes` of the settings.
    auto const file_of = [this](std::string const& name, std::size_t bytes) {
        // The real size is a little above `bytes`, since the other fields and the keys are stored
        // too.
        Json bare = { { "id", "x" }, { "name", name }, { "workflowId", "browser_automation" }, { "provider", "" },
            { "mediaType", "browser" }, { "status", "" },
            { "steps", Json::array({ { { "id", "s1" }, { "stepType", "wait" }, { "label", "" }, { "value", std::string(bytes, 'v') } } }) } };
        auto const path = temp / (name + ".json");
        write_text(path, bare.dump());
        return path;
    };
    auto const ids_before = stored_ids();

    // The value alone fills the 2 MiB allowed, so the fields around it push the workflow just
    // past. That is why the message can say 2.0 MiB and still be a refusal.
    auto alone = import_workflow(*state, file_of("Alone", MAX_WORKFLOW_SETTINGS_BYTES));
    ASSERT_FALSE(alone);
    EXPECT_TRUE(alone.error().starts_with(fmt::format("{} it would take 2.0 MiB of the settings, and one workflow may take at "
                                                      "most 2 MiB",
        WORKFLOW_TOO_LARGE)))
        << alone.error();
    EXPECT_EQ(stored_ids(), ids_before);

    // Workflows that fit one by one, until the next would pass what they may take together.
    std::size_t const each = MAX_WORKFLOW_SETTINGS_BYTES - 64 * 1024;
    std::vector<std::string> kept;
    for (std::size_t index = 0; index < MAX_WORKFLOWS_SETTINGS_BYTES / each; ++index) {
        auto imported = import_workflow(*state, file_of(fmt::format("Fits {}", index), each));
        ASSERT_TRUE(imported) << index << ": " << imported.error();
        kept.push_back(imported->id);
    }
    auto const stored = stored_ids();
    auto past = import_workflow(*state, file_of("Past", each));
    ASSERT_FALSE(past);
    EXPECT_TRUE(past.error().starts_with(fmt::format("{} the workflows would take ", WORKFLOW_TOO_LARGE))) << past.error();
    EXPECT_TRUE(past.error().ends_with("of the settings together, and they may take at most 8 MiB; delete a workflow you "
                                       "no longer need first"))
        << past.error();
    // The refused import must not push out a workflow that was already there.
    EXPECT_EQ(stored_ids(), stored);
    // Once one goes, another fits again.
    ASSERT_TRUE(delete_workflow(*state, kept.back()));
    // Keeps the vector in step with the state, so that the ids left in it still exist.
    kept.pop_back();
    EXPECT_TRUE(import_workflow(*state, file_of("Again", each)));

    // An edit that would grow a workflow past its bound leaves it as it was; one that shrinks it is taken.
    auto const before = get_workflow_detail_internal(kept[0], *state);
    ASSERT_TRUE(before);
    auto grown = request_named("Grown");
    grown.id = kept[0];
    SaveWorkflowStepRequest large_step;
    large_step.step_type = "wait";
    large_step.value = std::string(MAX_WORKFLOW_SETTINGS_BYTES, 'g');
    grown.steps = std::vector<SaveWorkflowStepRequest> { large_step };
    EXPECT_TRUE(save_workflow_internal(grown, *state).error().starts_with(WORKFLOW_TOO_LARGE));
    EXPECT_EQ(get_workflow_detail_internal(kept[0], *state), before);
    auto shrunk = request_named("Shrunk");
    shrunk.id = kept[0];
    EXPECT_TRUE(save_workflow_internal(shrunk, *state));
}

TEST_F(WorkflowCommandsTest, ExportFailures)
{
    auto const target = temp / "no-folder" / "x.json";
    // The target could not be written either, yet the unknown id is what gets reported: the
    // workflow is looked up before the file is touched.
    EXPECT_EQ(export_workflow(*state, "custom-none", target.string()).error(), "Workflow not found: custom-none");
    auto written = export_workflow(*state, "browser_automation", target.string());
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Failed to write export file " + quoted_path(target) + ": ")) << written.error();
    // A missing folder is an error for the user to settle; the export does not create it.
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST_F(WorkflowCommandsTest, ABrokenWorkflowLockRefusesEveryCommand)
{
    auto const path = temp / "bare.json";
    // The file is a valid import, so the error below can come only from the lock.
    write_text(path, R"({"id": "x", "name": "X", "workflowId": "browser_automation", "provider": "", "mediaType": "browser", "status": ""})");
    state->workflows().break_for_testing();
    EXPECT_EQ(save_workflow_internal(request_named("X"), *state).error(), "Failed to lock workflows");
    EXPECT_EQ(delete_workflow(*state, "x").error(), "Failed to lock workflows");
    EXPECT_EQ(import_workflow(*state, path).error(), "Failed to lock workflows");
    EXPECT_EQ(export_workflow(*state, "browser_automation", (temp / "out.json").string()).error(), "Failed to lock workflows");
    EXPECT_EQ(get_workflow_detail_internal("browser_automation", *state).error(), "Failed to lock workflows");
    // The export has to fail before it opens its target, or an empty file would be left behind.
    EXPECT_FALSE(fs::exists(temp / "out.json"));
}

TEST_F(WorkflowCommandsTest, AFailedSettingsWriteIsTheAnswerButTheChangeStays)
{
    // Done after SetUp, so the state itself was created with a working settings file.
    block_settings_writes();
    auto saved = save_workflow_internal(request_named("Kept"), *state);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Failed to save settings file ")) << saved.error();
    // The list in memory changes although the answer is an error. A caller that simply repeats the
    // save without an id would add a second workflow of the same name.
    EXPECT_TRUE(get_workflow_detail_internal("custom-kept", *state));

    auto deleted = delete_workflow(*state, "custom-kept");
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().starts_with("Failed to save settings file ")) << deleted.error();
    // Deleting behaves alike: the workflow is gone from memory even though the file could not be
    // updated.
    EXPECT_FALSE(get_workflow_detail_internal("custom-kept", *state));
}
