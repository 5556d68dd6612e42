/*
 * Checks the strict step rules behind normalize_workflow_steps and
 * normalize_existing_workflow_steps, which return either a cleaned step list or the error of the
 * first bad step. Given steps are trimmed, checked and completed with default ids and labels, and
 * an engine step is put in front when no enabled one is present. An absent or empty list takes
 * another path: its steps are made from the legacy prefix, suffix and style texts, or are the
 * fixed defaults for browser_automation. Most tests go through normalize(), which passes no legacy
 * texts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flows/workflow_builtins.h"
#include "flows/workflow_normalization.h"

using namespace zolta;

namespace {

// Leaves enabled, id, label and output_var at their defaults, so a test sets just the fields it is
// about. A step whose enabled is left alone comes out enabled.
SaveWorkflowStepRequest request(std::string step_type, std::optional<std::string> value = std::nullopt)
{
    SaveWorkflowStepRequest request;
    request.step_type = std::move(step_type);
    request.value = std::move(value);
    return request;
}

// The default workflow id is itself a valid engine, so the engine step added in front does not
// cause a failure of its own.
Result<std::vector<WorkflowStep>> normalize(std::vector<SaveWorkflowStepRequest> steps,
    std::string workflow_id = "browser_automation")
{
    return helpers::normalize_workflow_steps(
        std::move(steps), std::move(workflow_id), std::nullopt, std::nullopt, std::nullopt);
}

WorkflowStep legacy(char const* id, char const* step_type, char const* label, char const* value)
{
    return WorkflowStep { id, step_type, label, true, value, std::nullopt };
}

}

TEST(NormalizeWorkflowSteps, TimeoutValues)
{
    struct Case {
        std::optional<std::string> value;
        Result<std::string> expected;
    };
    // Surrounding blanks, one plus sign and leading zeros are accepted and removed, so "+07" gives
    // "7". Range and syntax fail with different messages: 18446744073709551615 is the largest
    // unsigned 64-bit number and still reads as a number, so it is out of range, while one more is
    // invalid. A minus sign is invalid too, so "-5" is not reported as out of range. Error texts
    // quote the trimmed value, as " + " shows, and a blank value counts as a missing one.
    Case const cases[] = {
        { "300", "300" },
        { "0", "0" },
        { " 45 ", "45" },
        { "+07", "7" },
        { "0000300", "300" },
        { "301", fail("Timeout step must be between 0 and 300 seconds") },
        { "18446744073709551615", fail("Timeout step must be between 0 and 300 seconds") },
        { "18446744073709551616", fail("Invalid timeout value: 18446744073709551616") },
        { "-5", fail("Invalid timeout value: -5") },
        { " + ", fail("Invalid timeout value: +") },
        { "-", fail("Invalid timeout value: -") },
        { "1e2", fail("Invalid timeout value: 1e2") },
        { "4.5", fail("Invalid timeout value: 4.5") },
        { std::nullopt, fail("Step set_timeout_sec requires a numeric value") },
        { "   ", fail("Step set_timeout_sec requires a numeric value") },
    };
    for (auto const& c : cases) {
        auto const result = normalize({ request("set_timeout_sec", c.value) });
        std::string const shown = c.value.value_or("(absent)");
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << shown;
        // A failed result holds no steps, so the loop has to move on before the list is read.
        if (!result) {
            EXPECT_EQ(result.error(), c.expected.error()) << shown;
            continue;
        }
        // The engine step is put in front, so the timeout step is second.
        ASSERT_EQ(result->size(), 2u) << shown;
        EXPECT_EQ((*result)[1].value, *c.expected) << shown;
    }
}

TEST(NormalizeWorkflowSteps, DisabledEngineStepGetsAnEnabledOneInFront)
{
    // A disabled engine step does not count as choosing an engine. The added step takes the
    // workflow id, gemini_generate_image, not the disabled step's value, and the disabled step
    // stays where it was with its own engine.
    auto engine = request("set_engine", "grok_generate_image");
    engine.enabled = false;
    auto const steps = normalize({ request("wait", "3"), engine }, "gemini_generate_image");
    ASSERT_TRUE(steps) << steps.error();
    ASSERT_EQ(steps->size(), 3u);
    EXPECT_EQ((*steps)[0], helpers::engine_step("gemini_generate_image"));
    EXPECT_EQ((*steps)[1].step_type, "wait");
    EXPECT_EQ((*steps)[2].step_type, "set_engine");
    EXPECT_FALSE((*steps)[2].enabled);
    EXPECT_EQ((*steps)[2].value, "grok_generate_image");
}

TEST(NormalizeWorkflowSteps, EnabledEngineStepAnywhereIsEnough)
{
    // Type and value are trimmed before the check for an engine step, so this one counts even in
    // second place and nothing is added. The generated id uses the trimmed type and the position
    // counted from one.
    auto const steps = normalize({ request("wait", "3"), request(" set_engine ", " flow_generate_image ") });
    ASSERT_TRUE(steps) << steps.error();
    ASSERT_EQ(steps->size(), 2u);
    EXPECT_EQ((*steps)[1].step_type, "set_engine");
    EXPECT_EQ((*steps)[1].value, "flow_generate_image");
    EXPECT_EQ((*steps)[1].id, "step-set_engine-2");
}

TEST(NormalizeWorkflowSteps, EngineStepWithoutValueTakesTheWorkflowId)
{
    auto const steps = normalize({ request("set_engine", "  ") }, "whisk_generate_image");
    ASSERT_TRUE(steps) << steps.error();
    ASSERT_EQ(steps->size(), 1u);
    EXPECT_EQ((*steps)[0].value, "whisk_generate_image");

    // The fallback to the workflow id is checked like a given value, so a workflow id that is no
    // engine makes the step fail.
    auto const refused = normalize({ request("set_engine") }, "custom-my-flow");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Step set_engine uses unsupported engine: custom-my-flow");

    // Merging stored workflows replaces such a value with the workflow id; here it is refused.
    auto const wrong_case = normalize({ request("set_engine", "Gemini_generate_image") });
    ASSERT_FALSE(wrong_case);
    EXPECT_EQ(wrong_case.error(), "Step set_engine uses unsupported engine: Gemini_generate_image");
}

TEST(NormalizeWorkflowSteps, UnknownStepTypeIsRefusedAndTheFirstErrorWins)
{
    // The wait step passes without a value. The error quotes the type trimmed but in its given
    // letter case, and the bad timeout after it goes unreported.
    auto const unknown = normalize({ request("wait"), request("  Click "), request("set_timeout_sec", "999") });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unsupported step_type: Click");

    // With the bad timeout first, its error is the one returned. Each step is therefore checked
    // completely before the next, rather than all types before all values.
    auto const timeout_first = normalize({ request("set_timeout_sec", "999"), request("hover") });
    ASSERT_FALSE(timeout_first);
    EXPECT_EQ(timeout_first.error(), "Timeout step must be between 0 and 300 seconds");
}

TEST(NormalizeWorkflowSteps, IdsLabelsAndOptionalFields)
{
    // A given id is kept exactly, blanks included, while label, value and output_var are trimmed.
    // A blank output_var becomes absent, and a blank label gives way to the default for its type.
    auto first = request("goto", "  https://example.com  ");
    first.id = " mine ";
    first.label = "  Open the shop  ";
    first.output_var = "   ";
    auto third = request("evaluate_js", "document.title");
    third.label = " \t ";
    third.output_var = " title ";
    third.enabled = false;
    auto const steps = normalize({ first, request("wait"), third, request("click", "text=OK"), request("wait") });
    ASSERT_TRUE(steps) << steps.error();
    ASSERT_EQ(steps->size(), 6u);
    auto const& goto_step = (*steps)[1];
    EXPECT_EQ(goto_step.id, " mine ");
    EXPECT_EQ(goto_step.label, "Open the shop");
    EXPECT_EQ(goto_step.value, "https://example.com");
    EXPECT_FALSE(goto_step.output_var);
    EXPECT_TRUE(goto_step.enabled);
    // Generated ids count positions in the request, before the engine step is put in front. This
    // step was second in the request and is third in the result, yet its id ends in 2. The
    // position also keeps the two wait steps' ids apart.
    EXPECT_EQ((*steps)[2].id, "step-wait-2");
    EXPECT_EQ((*steps)[2].label, "Wait");
    EXPECT_FALSE((*steps)[2].value);
    auto const& script = (*steps)[3];
    EXPECT_EQ(script.id, "step-evaluate_js-3");
    EXPECT_EQ(script.label, "Run JavaScript");
    EXPECT_EQ(script.output_var, "title");
    EXPECT_FALSE(script.enabled);
    EXPECT_EQ((*steps)[5].id, "step-wait-5");
}

TEST(NormalizeWorkflowSteps, EmptyListBehavesLikeAbsentSteps)
{
    auto const expected_browser = helpers::default_workflow_steps("browser_automation");
    // The first entry is an absent list and the second a present but empty one; both have to give
    // the same steps.
    for (auto const& steps : { std::optional<std::vector<SaveWorkflowStepRequest>>(),
             std::optional<std::vector<SaveWorkflowStepRequest>>(std::vector<SaveWorkflowStepRequest> {}) }) {
        // The legacy texts of the browser automation are ignored: it always has its six steps.
        auto const browser = helpers::normalize_workflow_steps(steps, "browser_automation", "pre", "suf", "hint");
        ASSERT_TRUE(browser);
        EXPECT_EQ(*browser, expected_browser);

        // Blank and absent legacy texts add no steps, which leaves the engine step alone.
        auto const blank = helpers::normalize_workflow_steps(steps, "grok_generate_image", " ", "", std::nullopt);
        ASSERT_TRUE(blank);
        EXPECT_EQ(*blank, std::vector { helpers::engine_step("grok_generate_image") });
    }
}

TEST(NormalizeWorkflowSteps, LegacyTextsFoldAroundTheEngineStep)
{
    // All three texts are trimmed. The prefix goes before the engine step, the suffix and then the
    // style hint after it.
    auto const folded = helpers::normalize_workflow_steps(
        std::nullopt, "gemini_generate_image", "  cinematic ", " 4k ", " watercolor ");
    ASSERT_TRUE(folded);
    std::vector<WorkflowStep> const expected = {
        legacy("step-legacy-prefix", "prompt_prefix", "Add prompt prefix", "cinematic"),
        helpers::engine_step("gemini_generate_image"),
        legacy("step-legacy-suffix", "prompt_suffix", "Add prompt suffix", "4k"),
        legacy("step-legacy-style", "set_style_hint", "Set style hint", "watercolor"),
    };
    EXPECT_EQ(*folded, expected);

    // The fold cannot fail, even for an id that is no engine.
    auto const custom
        = helpers::normalize_workflow_steps(std::nullopt, "not-an-engine", std::nullopt, "x", std::nullopt);
    ASSERT_TRUE(custom);
    ASSERT_EQ(custom->size(), 2u);
    EXPECT_EQ((*custom)[0], helpers::engine_step("not-an-engine"));
    EXPECT_EQ((*custom)[1].value, "x");
}

TEST(NormalizeExistingWorkflowSteps, RunsTheSameRulesOnStoredSteps)
{
    // Stored steps get the strict treatment here, unlike in a merge: " prompt_prefix" is trimmed
    // and accepted, and " out " loses its blanks. The id " kept-id " and the disabled state stay
    // as stored.
    std::vector<WorkflowStep> const stored = {
        { " kept-id ", "set_timeout_sec", " ", true, " +030 ", std::nullopt },
        { "s2", " prompt_prefix", "My prefix", false, "  neon  ", " out " },
    };
    auto const steps = helpers::normalize_existing_workflow_steps(
        stored, "flow_generate_image", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(steps) << steps.error();
    ASSERT_EQ(steps->size(), 3u);
    EXPECT_EQ((*steps)[0], helpers::engine_step("flow_generate_image"));
    EXPECT_EQ((*steps)[1], (WorkflowStep { " kept-id ", "set_timeout_sec", "Set timeout", true, "30", std::nullopt }));
    EXPECT_EQ((*steps)[2], (WorkflowStep { "s2", "prompt_prefix", "My prefix", false, "neon", "out" }));

    // A merge would keep this step and clear its value; here 301 fails the whole list.
    auto const refused = helpers::normalize_existing_workflow_steps(
        { { "s", "set_timeout_sec", "", true, "301", std::nullopt } }, "flow_generate_image", {}, {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Timeout step must be between 0 and 300 seconds");

    // An empty stored list takes the legacy path as well, giving a prefix step from "a" followed
    // by the engine step.
    auto const empty = helpers::normalize_existing_workflow_steps({}, "whisk_generate_image", "a", {}, {});
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 2u);
    EXPECT_EQ((*empty)[0].id, "step-legacy-prefix");
}
