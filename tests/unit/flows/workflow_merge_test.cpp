/*
 * Checks how merge_workflow_definitions joins the built-in workflows with stored ones. Each test
 * builds stored definitions with custom() and stored_step(), merges them and inspects the returned
 * list, in which the five built-ins come first and the surviving stored workflows follow from
 * index 5 in their given order. The merge returns a plain list and reports no errors: a workflow
 * that cannot run is left out, and bad fields or steps of the others are repaired or dropped. The
 * tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flows/workflow_builtins.h"
#include "flows/workflow_normalization.h"

using namespace zolta;

namespace {

// The single step names browser_automation as its engine whatever workflow_id is passed, so tests
// that look at steps replace or clear the list first.
WorkflowDefinition custom(std::string id,
    std::string workflow_id = "browser_automation",
    std::string media_type = "browser")
{
    WorkflowDefinition workflow;
    workflow.id = std::move(id);
    workflow.name = "Custom";
    workflow.workflow_id = std::move(workflow_id);
    workflow.provider = "Someone";
    workflow.media_type = std::move(media_type);
    workflow.status = "draft";
    workflow.steps = { { "e", "set_engine", "Engine", true, "browser_automation", std::nullopt } };
    return workflow;
}

WorkflowStep stored_step(std::string step_type, std::optional<std::string> value, std::string label = "L")
{
    // Braced initializers are evaluated left to right, so the id is built from step_type before
    // the next element moves it away. Steps of one type therefore share an id, as the timeout
    // steps further down do.
    return { "id-" + step_type, std::move(step_type), std::move(label), true, std::move(value), std::nullopt };
}

std::vector<std::string> ids_of(std::vector<WorkflowDefinition> const& workflows)
{
    std::vector<std::string> ids;
    for (auto const& workflow : workflows)
        ids.push_back(workflow.id);
    return ids;
}

}

TEST(MergeWorkflowDefinitions, BuiltinsComeFirstAndReplaceStoredCopies)
{
    // The copy keeps a built-in's id but has another name and no steps. If it survived the merge,
    // the list would be one longer or would differ from the built-ins.
    auto stale = helpers::default_workflow_definitions()[1];
    ASSERT_EQ(stale.id, "gemini_generate_image");
    stale.name = "Old Gemini";
    stale.steps.clear();
    auto const merged = helpers::merge_workflow_definitions({ custom("custom-a"), stale, custom("custom-b") });
    auto const builtins = helpers::default_workflow_definitions();
    // This has to stop the test on a mismatch, because std::equal below reads as many elements
    // from merged as there are built-ins.
    ASSERT_EQ(merged.size(), builtins.size() + 2);
    EXPECT_TRUE(std::equal(builtins.begin(), builtins.end(), merged.begin()));
    EXPECT_EQ(ids_of(merged).back(), "custom-b");
    EXPECT_EQ(merged[builtins.size()].id, "custom-a");
}

TEST(MergeWorkflowDefinitions, DropsWhatCannotRun)
{
    // Media types match regardless of letter case and surrounding blanks, so " Image " fits an
    // image engine while "video" does not. Engine ids have to match exactly, which drops both
    // my_engine and Browser_automation.
    auto image = custom("image", "whisk_generate_image", " Image ");
    auto video = custom("video", "whisk_generate_image", "video");
    auto no_engine = custom("no-engine", "my_engine", "image");
    auto engine_in_other_case = custom("upper", "Browser_automation", "browser");
    auto browser = custom("browser", "browser_automation", "BROWSER");
    auto const merged = helpers::merge_workflow_definitions({ image, video, no_engine, engine_in_other_case, browser });
    auto const ids = ids_of(merged);
    std::vector<std::string> const kept(ids.begin() + 5, ids.end());
    EXPECT_EQ(kept, (std::vector<std::string> { "image", "browser" }));
    // The media type keeps its stored letter case and blanks.
    EXPECT_EQ(merged[5].media_type, " Image ");
    EXPECT_EQ(merged[6].media_type, "BROWSER");
}

TEST(MergeWorkflowDefinitions, RepairsFieldsOfKeptWorkflows)
{
    // Whitespace alone counts as blank, a tab included. A blank name becomes the id, a blank
    // provider is filled in from the engine, and a blank status becomes "ready". Editable is
    // forced to true, while enabled keeps its stored false.
    auto blank = custom("custom-blank", "grok_generate_image", "image");
    blank.name = "  ";
    blank.provider = "";
    blank.status = "\t";
    blank.editable = false;
    blank.enabled = false;
    auto kept = custom("custom-kept");
    // Text with blanks around it is not blank, so it stays untrimmed.
    kept.status = " paused ";
    auto const merged = helpers::merge_workflow_definitions({ blank, kept });
    ASSERT_EQ(merged.size(), 7u);
    EXPECT_EQ(merged[5].name, "custom-blank");
    EXPECT_EQ(merged[5].provider, "xAI Grok");
    EXPECT_EQ(merged[5].status, "ready");
    EXPECT_TRUE(merged[5].editable);
    EXPECT_FALSE(merged[5].enabled);
    EXPECT_EQ(merged[6].status, " paused ");
    EXPECT_EQ(merged[6].provider, "Someone");
    EXPECT_TRUE(merged[6].editable);
}

TEST(MergeWorkflowDefinitions, RepairsStepsLeniently)
{
    // Stored step types are matched without trimming, so "click " is dropped although "click" is a
    // supported type. That leaves six of the seven steps.
    auto workflow = custom("custom-steps", "gemini_generate_image", "image");
    workflow.steps = {
        stored_step("click ", "text=OK"),
        stored_step("set_timeout_sec", "999"),
        stored_step("set_timeout_sec", " +045 ", " \t "),
        stored_step("set_timeout_sec", "abc"),
        stored_step("set_timeout_sec", std::nullopt),
        stored_step("set_engine", " grok_generate_image "),
        stored_step("wait", "  2  ", " Wait a bit "),
    };
    workflow.steps.back().output_var = " kept ";
    auto const merged = helpers::merge_workflow_definitions({ workflow });
    ASSERT_EQ(merged.size(), 6u);
    // An unusable timeout does not cost the step, only its value: 999 is over the limit and "abc"
    // is no number, so both end up absent. " +045 " becomes "45", and its blank label becomes the
    // default one. The engine value is trimmed, but the wait step keeps the blanks in its value,
    // label and output variable. No engine step is added, since an enabled one is present.
    std::vector<WorkflowStep> const expected = {
        stored_step("set_timeout_sec", std::nullopt),
        stored_step("set_timeout_sec", "45", "Set timeout"),
        stored_step("set_timeout_sec", std::nullopt),
        stored_step("set_timeout_sec", std::nullopt),
        stored_step("set_engine", "grok_generate_image"),
        { "id-wait", "wait", " Wait a bit ", true, "  2  ", " kept " },
    };
    EXPECT_EQ(merged[5].steps, expected);
}

TEST(MergeWorkflowDefinitions, EngineStepsFallBackToTheWorkflowIdAndAreEnsured)
{
    // A missing engine and one in the wrong letter case both fall back to the workflow id. As both
    // steps are disabled, neither counts as the engine step, and an enabled one is put in front,
    // making three.
    auto workflow = custom("custom-engines", "flow_generate_image", "image");
    workflow.steps = {
        stored_step("set_engine", std::nullopt),
        stored_step("set_engine", "Gemini_generate_image"),
    };
    workflow.steps[0].enabled = false;
    workflow.steps[1].enabled = false;
    auto const merged = helpers::merge_workflow_definitions({ workflow });
    ASSERT_EQ(merged.size(), 6u);
    auto const& steps = merged[5].steps;
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0], helpers::engine_step("flow_generate_image"));
    EXPECT_EQ(steps[1].value, "flow_generate_image");
    EXPECT_EQ(steps[2].value, "flow_generate_image");
    EXPECT_FALSE(steps[1].enabled);

    // A workflow whose every step was dropped still ends with an engine step.
    auto unusable = custom("custom-unusable", "whisk_generate_image", "image");
    unusable.steps = { stored_step("hover", "x") };
    auto const repaired = helpers::merge_workflow_definitions({ unusable });
    EXPECT_EQ(repaired[5].steps, std::vector { helpers::engine_step("whisk_generate_image") });
}

TEST(MergeWorkflowDefinitions, WorkflowsWithoutStepsGetTheLegacyFold)
{
    // With no stored steps, the old text fields supply them: " pre " becomes a trimmed prefix step
    // before the engine step, and the blank style hint adds nothing. The browser workflow ignores
    // its suffix and gets its default steps.
    auto image = custom("custom-legacy", "whisk_generate_image", "image");
    image.steps.clear();
    image.prompt_prefix = " pre ";
    image.default_style_hint = "  ";
    auto browser = custom("custom-browser");
    browser.steps.clear();
    browser.prompt_suffix = "ignored";
    auto const merged = helpers::merge_workflow_definitions({ image, browser });
    ASSERT_EQ(merged.size(), 7u);
    ASSERT_EQ(merged[5].steps.size(), 2u);
    EXPECT_EQ(merged[5].steps[0].id, "step-legacy-prefix");
    EXPECT_EQ(merged[5].steps[0].value, "pre");
    EXPECT_EQ(merged[5].steps[1], helpers::engine_step("whisk_generate_image"));
    // The legacy texts stay as stored beside the steps made from them.
    EXPECT_EQ(merged[5].prompt_prefix, " pre ");
    EXPECT_EQ(merged[5].default_style_hint, "  ");
    EXPECT_EQ(merged[6].steps, helpers::default_workflow_steps("browser_automation"));
}

TEST(MergeWorkflowDefinitions, EmptyStoredListGivesTheBuiltins)
{
    EXPECT_EQ(helpers::merge_workflow_definitions({}), helpers::default_workflow_definitions());
}
