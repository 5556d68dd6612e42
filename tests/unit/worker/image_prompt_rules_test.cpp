/*
 * Checks the rules that decide which prompt text an image or browser workflow sends. The words
 * that count as success and the splitting of a text into prompts are tested alone. The prompt
 * rules then run small workflows through two paths: the single-run path can refuse a prompt, while
 * the other returns the text even when it is empty. Browser workflows go around the steps in both,
 * and a blank prompt gets a fixed replacement there.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flows/step_resolution.h"
#include "state/prompt_list.h"
#include "worker/image_runs.h"

using namespace zolta;

namespace {

// The id and the label are derived from the type, so step("prompt_prefix", "P") gets the id
// "prompt_prefix-1".
WorkflowStep step(std::string type, std::optional<std::string> value, bool enabled = true)
{
    return { .id = type + "-1", .step_type = type, .label = type, .enabled = enabled, .value = std::move(value), .output_var = {} };
}

// The media type and the steps are the parameters because they are what the cases below vary; the
// other fields are filled with fixed values.
WorkflowDefinition workflow(std::string media_type, std::vector<WorkflowStep> steps)
{
    WorkflowDefinition definition;
    definition.id = "wf-custom";
    definition.name = "Custom";
    definition.workflow_id = "whisk_generate_image";
    definition.provider = "Google Labs";
    definition.media_type = std::move(media_type);
    definition.status = "ready";
    definition.steps = std::move(steps);
    return definition;
}

TEST(SuccessStatusText, AcceptsTheFiveWordsInAnyAsciiCaseWithBlanksAround)
{
    for (char const* status : { "ok", "done", "success", "completed", "succeeded", " Done ", "OK", "\tSUCCEEDED\n",
             "Completed" })
        EXPECT_TRUE(helpers::is_success_status_text(status)) << status;
    // Near misses: blanks inside a word, extra letters and shortened forms are refused, so the
    // match is on the whole trimmed word and not on a prefix.
    for (char const* status : { "", "   ", "complete", "failed", "doneX", "d one", "okay", "succeed", "error" })
        EXPECT_FALSE(helpers::is_success_status_text(status)) << status;
}

TEST(PromptList, SplitsAtEmptyLinesAndKeepsMultiLineBlocks)
{
    struct Case {
        char const* text;
        std::vector<std::string> prompts;
    };
    // Prompts are separated by truly empty lines. A line holding a single blank does not split, so
    // "line one\n \nline two" stays one prompt. CRLF counts as a line end, runs of empty lines
    // produce no empty prompts, and each block is trimmed at its outer ends.
    Case const cases[] = {
        { "", {} },
        { " \n\n \t ", {} },
        { "first\r\n\r\nsecond", { "first", "second" } },
        { "first\n\n\n\nsecond", { "first", "second" } },
        { "line one\nline two", { "line one\nline two" } },
        { "line one\n \nline two", { "line one\n \nline two" } },
        { "  padded  \n\nnext\n\n\n", { "padded", "next" } },
        // A lone carriage return is not a line end.
        { "a\r\rb", { "a\r\rb" } },
        { "three\n\n\nblocks\n\nhere", { "three", "blocks", "here" } },
    };
    for (auto const& test : cases)
        EXPECT_EQ(helpers::parse_prompts_from_text(test.text), test.prompts) << test.text;
}

TEST(PromptRule, BrowserWorkflowTrimsThePromptAndSkipsItsSteps)
{
    // The prefix step would show up in the result if it ran; the expected texts do not contain
    // PREFIX.
    auto const browser = workflow("browser", { step("prompt_prefix", "PREFIX") });
    EXPECT_EQ(*prepare_single_run_prompt(browser, ""), "browser-workflow");
    EXPECT_EQ(*prepare_single_run_prompt(browser, " \t "), "browser-workflow");
    EXPECT_EQ(*prepare_single_run_prompt(browser, "  open the page  "), "open the page");
    EXPECT_EQ(prepare_workflow_prompt(browser, "   "), "browser-workflow");
}

// The prompt rule compares the media type exactly; only the timeout rule ignores letter case.
TEST(PromptRule, BrowserInAnotherLetterCaseIsNotABrowserWorkflow)
{
    for (char const* media_type : { "Browser", "BROWSER", " browser" }) {
        auto const other = workflow(media_type, { step("prompt_prefix", "PREFIX") });
        auto prompt = prepare_single_run_prompt(other, "");
        ASSERT_FALSE(prompt) << media_type;
        EXPECT_EQ(prompt.error(), "Prompt cannot be empty");
        // With the exact name missed, the ordinary rule applies: the prompt is trimmed to "cat"
        // and the prefix joined with one blank.
        EXPECT_EQ(*prepare_single_run_prompt(other, " cat "), "PREFIX cat") << media_type;
    }
    auto const capitalised = workflow("Browser", {});
    // The timeout lookup still treats "Browser" as a browser workflow and gives 0 when there are
    // no steps and no requested value.
    EXPECT_EQ(*helpers::resolve_timeout_from_steps(capitalised, std::nullopt), 0u);
}

TEST(PromptRule, SingleRunRefusesABlankPromptBeforeTheStepsRun)
{
    // The prefix step would make the prompt non-empty; the blank prompt must be refused first.
    auto const image = workflow("image", { step("prompt_prefix", "style:") });
    auto prompt = prepare_single_run_prompt(image, "   ");
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error(), "Prompt cannot be empty");
}

TEST(PromptRule, SingleRunRefusesAPromptThatTheStepsEmpty)
{
    // The empty replacement wipes "a cat", and the suffix step is disabled, so nothing fills the
    // prompt again. This gets a different error from a prompt that was blank at the start.
    auto const emptied = workflow("image", { step("replace_prompt", ""), step("prompt_suffix", "ignored", false) });
    auto prompt = prepare_single_run_prompt(emptied, "a cat");
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error(), "Prompt became empty after workflow steps");

    // Emptiness is judged after the last step, not after each one: the enabled suffix refills the
    // prompt. It is added to an empty text without a leading blank.
    auto const kept = workflow("image", { step("replace_prompt", ""), step("prompt_suffix", "suffix") });
    EXPECT_EQ(*prepare_single_run_prompt(kept, "a cat"), "suffix");
}

TEST(PromptRule, BatchPromptsAreSentEvenWhenEmpty)
{
    auto const emptied = workflow("image", { step("replace_prompt", "") });
    // The same emptied prompt that a single run refuses is returned here as an empty string.
    EXPECT_EQ(prepare_workflow_prompt(emptied, "a cat"), "");
    EXPECT_EQ(prepare_workflow_prompt(workflow("image", {}), "  "), "");
    // The prompt is trimmed before the prefix is added, so "  x " becomes "P x" without doubled
    // blanks.
    EXPECT_EQ(prepare_workflow_prompt(workflow("image", { step("prompt_prefix", "P") }), "  x "), "P x");
}

}
