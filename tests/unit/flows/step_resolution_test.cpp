/*
 * Tests the four helpers that turn a workflow's steps into the prompt, engine, timeout and style
 * hint of a run. Each test is a table of named cases: a definition built by the step and workflow
 * helpers goes in, and the value or exact error message is compared. Across the tables, disabled
 * steps are passed over before their values are looked at, and where several steps set the same
 * thing the last one wins. Prefixes and suffixes differ, as they add up.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flows/step_resolution.h"

using namespace zolta;

namespace {

// The id and label are the same for each step, so results here cannot depend on them.
WorkflowStep step(std::string step_type, std::optional<std::string> value, bool enabled = true)
{
    return { "s", std::move(step_type), "label", enabled, std::move(value), std::nullopt };
}

// The defaults name a supported engine and an image workflow, so a case that leaves them alone
// gets gemini_generate_image as its engine and 60 as its timeout.
WorkflowDefinition workflow(std::vector<WorkflowStep> steps,
    std::string workflow_id = "gemini_generate_image",
    std::string media_type = "image")
{
    WorkflowDefinition definition;
    definition.id = "w";
    definition.name = "W";
    definition.workflow_id = std::move(workflow_id);
    definition.provider = "P";
    definition.media_type = std::move(media_type);
    definition.status = "ready";
    definition.steps = std::move(steps);
    return definition;
}

}

TEST(ApplyPromptSteps, ComposesPrefixesPromptAndSuffixes)
{
    struct Case {
        char const* name;
        std::vector<WorkflowStep> steps;
        char const* prompt;
        char const* expected;
    };
    // Parts are trimmed, blank ones dropped and the rest joined with one space: " A ", " B " and
    // "C" around prompt "x" give "A B C", since the replacement takes the place of "x". A
    // replacement with blank text empties the prompt, leaving "A C", while one with no value at
    // all is ignored. Prefixes and suffixes keep their own order even when the steps are mixed.
    Case const cases[] = {
        { "no prompt steps", { step("set_engine", "gemini_generate_image") }, "  a cat \n", "a cat" },
        { "blank prompt, one prefix", { step("prompt_prefix", "photo of") }, "   ", "photo of" },
        { "prefix, replace, suffix",
            { step("prompt_prefix", " A "), step("replace_prompt", " B "), step("prompt_suffix", "C") }, "x", "A B C" },
        { "blank replace empties the prompt",
            { step("prompt_prefix", "A"), step("replace_prompt", "  "), step("prompt_suffix", "C") }, "x", "A C" },
        { "replace acts wherever it stands, last wins",
            { step("replace_prompt", "first"), step("prompt_suffix", "S"), step("replace_prompt", "second") }, "x",
            "second S" },
        { "replace without value is ignored", { step("replace_prompt", std::nullopt) }, "x", "x" },
        { "prefixes and suffixes keep step order",
            { step("prompt_suffix", "s1"), step("prompt_prefix", "p1"), step("prompt_suffix", "s2"),
                step("prompt_prefix", "p2") },
            "x", "p1 p2 x s1 s2" },
        { "blank prefix and suffix are skipped", { step("prompt_prefix", " "), step("prompt_suffix", "") }, "x", "x" },
        { "disabled steps change nothing",
            { step("prompt_prefix", "A", false), step("replace_prompt", "B", false),
                step("prompt_suffix", "C", false) },
            "x", "x" },
        { "everything empty", { step("replace_prompt", "") }, "x", "" },
        { "type compared exactly", { step("prompt_prefix ", "A") }, "x", "x" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(helpers::apply_prompt_steps(workflow(c.steps), c.prompt), c.expected) << c.name;
}

TEST(ResolveEngineFromSteps, LastValidEngineStepWins)
{
    struct Case {
        char const* name;
        WorkflowDefinition definition;
        Result<std::string> expected;
    };
    // The workflow's own id is the fallback and is checked only when no enabled step supplies an
    // engine, which is how "custom-x" can be rescued. Each enabled value is checked as it is met,
    // so " Whisk " fails the whole resolution although a valid step follows. The message shows the
    // trimmed value.
    Case const cases[] = {
        { "no engine step", workflow({}, "grok_generate_image"), "grok_generate_image" },
        { "blank value is skipped", workflow({ step("set_engine", "  ") }, "grok_generate_image"),
            "grok_generate_image" },
        { "trimmed engine", workflow({ step("set_engine", " flow_generate_image ") }), "flow_generate_image" },
        { "last one wins",
            workflow({ step("set_engine", "whisk_generate_image"), step("set_engine", "browser_automation") }),
            "browser_automation" },
        { "disabled step ignored", workflow({ step("set_engine", "nonsense", false) }), "gemini_generate_image" },
        { "invalid step fails even before a valid one",
            workflow({ step("set_engine", " Whisk "), step("set_engine", "whisk_generate_image") }),
            fail("Workflow step set_engine is invalid: Whisk") },
        { "custom id without engine step", workflow({}, "custom-x", "browser"),
            fail("Unsupported workflow engine: custom-x") },
        { "custom id rescued by an engine step", workflow({ step("set_engine", "browser_automation") }, "custom-x"),
            "browser_automation" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(helpers::resolve_engine_from_steps(c.definition), c.expected) << c.name;
}

TEST(ResolveTimeoutFromSteps, DefaultsRequestsAndSteps)
{
    struct Case {
        char const* name;
        WorkflowDefinition definition;
        std::optional<std::uint64_t> requested;
        // Holds either the seconds or the failure, so one table covers both outcomes.
        Result<std::uint64_t> expected;
    };
    // A step beats the request, and the request beats the default. The default is 0 when the
    // engine is browser_automation or the media type is "browser" after trimming and ignoring
    // case; the image workflow gets 60. The limit of 0 to 300 applies to steps alone: a requested
    // 500 is kept, while a step of 301 is refused. Steps "+07" and then " 300 " give 300, and a
    // missing or blank value is an error, not a fall back to the default.
    Case const cases[] = {
        { "image workflow default", workflow({}), std::nullopt, 60 },
        { "browser automation default", workflow({}, "browser_automation", "image"), std::nullopt, 0 },
        { "browser media type in any case", workflow({}, "grok_generate_image", " BrOwSeR "), std::nullopt, 0 },
        { "requested kept without range test", workflow({}), 500, 500 },
        { "step value 0", workflow({ step("set_timeout_sec", "0") }), 500, 0 },
        { "last step wins", workflow({ step("set_timeout_sec", "+07"), step("set_timeout_sec", " 300 ") }), 5, 300 },
        { "disabled step ignored", workflow({ step("set_timeout_sec", "x", false) }), std::nullopt, 60 },
        { "missing value", workflow({ step("set_timeout_sec", std::nullopt) }), std::nullopt,
            fail("set_timeout_sec step requires a value") },
        { "blank value", workflow({ step("set_timeout_sec", " ") }), std::nullopt,
            fail("set_timeout_sec step requires a value") },
        { "invalid value", workflow({ step("set_timeout_sec", " 1e2 ") }), std::nullopt,
            fail("Invalid set_timeout_sec value: 1e2") },
        { "negative value", workflow({ step("set_timeout_sec", "-5") }), std::nullopt,
            fail("Invalid set_timeout_sec value: -5") },
        { "lone plus", workflow({ step("set_timeout_sec", "+") }), std::nullopt,
            fail("Invalid set_timeout_sec value: +") },
        { "decimal value", workflow({ step("set_timeout_sec", "4.5") }), std::nullopt,
            fail("Invalid set_timeout_sec value: 4.5") },
        { "out of range", workflow({ step("set_timeout_sec", "301") }), std::nullopt,
            fail("set_timeout_sec must be between 0 and 300") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(helpers::resolve_timeout_from_steps(c.definition, c.requested), c.expected) << c.name;
}

TEST(ResolveStyleHintFromSteps, RequestDefaultAndSteps)
{
    // The workflow helper has no parameter for the default hint, so it is set on the finished
    // definition.
    auto with_default = [](std::vector<WorkflowStep> steps, std::optional<std::string> hint) {
        auto definition = workflow(std::move(steps));
        definition.default_style_hint = std::move(hint);
        return definition;
    };
    struct Case {
        char const* name;
        WorkflowDefinition definition;
        std::optional<std::string> requested;
        std::optional<std::string> expected;
    };
    // The order is step, then request, then the definition's default, each trimmed. A blank
    // request counts as none and lets the default through. A step works differently: one with no
    // value clears the hint, so request "anime" and default "d" both give way to nothing. A
    // clearing step can itself be overruled by a later one, as in "one", " ", "two".
    Case const cases[] = {
        { "request trimmed", with_default({}, "default"), " anime ", "anime" },
        { "blank request falls back to the default", with_default({}, " default "), "  ", "default" },
        { "nothing at all", with_default({}, " "), std::nullopt, std::nullopt },
        { "step overrides the request", with_default({ step("set_style_hint", " oil ") }, "d"), "anime", "oil" },
        { "step without value clears the hint", with_default({ step("set_style_hint", std::nullopt) }, "d"), "anime",
            std::nullopt },
        { "last step wins",
            with_default({ step("set_style_hint", "one"), step("set_style_hint", " "), step("set_style_hint", "two") },
                std::nullopt),
            std::nullopt, "two" },
        { "disabled step ignored", with_default({ step("set_style_hint", std::nullopt, false) }, "d"), "anime",
            "anime" },
    };
    // The case name is printed on failure because the loop gives each row the same source line.
    for (auto const& c : cases)
        EXPECT_EQ(helpers::resolve_style_hint_from_steps(c.definition, c.requested), c.expected) << c.name;
}
