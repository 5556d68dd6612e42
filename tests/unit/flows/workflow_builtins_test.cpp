/*
 * Holds the built-in workflow table to its exact contents and checks the small lookups around it:
 * default steps, step labels, supported step types, engine ids and providers. Where a lookup and
 * the table describe the same thing, the tests compare them with each other, so the two cannot
 * drift apart. The last test covers parse_step_seconds, the strict number reader for step values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "flows/workflow_builtins.h"

using namespace zolta;

TEST(BuiltinWorkflows, FiveDefinitionsInTableOrder)
{
    struct Expected {
        char const* id;
        char const* name;
        char const* provider;
        char const* media_type;
    };
    // The rows are matched by index, so their order is part of what is tested.
    Expected const expected[] = {
        { "whisk_generate_image", "Generate with Whisk", "Google Labs", "image" },
        { "gemini_generate_image", "Generate with Gemini", "Google Gemini", "image" },
        { "grok_generate_image", "Generate with Grok", "xAI Grok", "image" },
        { "flow_generate_image", "Generate with Flow", "Google Labs Flow", "image" },
        { "browser_automation", "Browser Automation", "Browser Automation", "browser" },
    };
    auto const definitions = helpers::default_workflow_definitions();
    // Stops the test on a size mismatch; otherwise the loop could read past the end of the
    // expected table.
    ASSERT_EQ(definitions.size(), std::size(expected));
    for (std::size_t index = 0; index < definitions.size(); ++index) {
        auto const& definition = definitions[index];
        auto const& want = expected[index];
        EXPECT_EQ(definition.id, want.id);
        // For a built-in workflow the id and the engine it runs are the same text, unlike a custom
        // one.
        EXPECT_EQ(definition.workflow_id, want.id);
        EXPECT_EQ(definition.name, want.name);
        EXPECT_EQ(definition.provider, want.provider);
        EXPECT_EQ(definition.provider, helpers::default_provider_for_workflow(want.id));
        EXPECT_EQ(definition.media_type, want.media_type);
        EXPECT_EQ(definition.status, "ready");
        EXPECT_TRUE(definition.enabled);
        EXPECT_FALSE(definition.editable);
        EXPECT_FALSE(definition.prompt_prefix);
        EXPECT_FALSE(definition.prompt_suffix);
        EXPECT_FALSE(definition.default_style_hint);
        // The steps in a definition must equal what the id alone gives, so both ways of getting
        // them agree.
        EXPECT_EQ(definition.steps, helpers::default_workflow_steps(want.id));
    }
}

TEST(BuiltinWorkflows, EachCallReturnsAnIndependentList)
{
    auto first = helpers::default_workflow_definitions();
    auto const second = helpers::default_workflow_definitions();
    EXPECT_EQ(first, second);
    // Two kinds of change are tried: a plain field, and the nested step list of the last entry,
    // browser_automation.
    first[0].name = "changed";
    first[4].steps.clear();
    EXPECT_EQ(helpers::default_workflow_definitions(), second);
    // Confirms that the edits above took hold; without a real difference the check before it would
    // prove nothing.
    EXPECT_NE(first, second);
}

TEST(BuiltinWorkflows, BrowserAutomationHasSixDefaultSteps)
{
    auto const steps = helpers::default_workflow_steps("browser_automation");
    // An ASSERT, because the loop and the fixed indexes further down rely on six entries.
    ASSERT_EQ(steps.size(), 6u);
    struct Expected {
        char const* id;
        char const* step_type;
        char const* label;
    };
    Expected const expected[] = {
        { "step-set-engine", "set_engine", "Select engine" },
        { "step-open-browser", "open_browser", "Open browser" },
        { "step-goto", "goto", "Go to URL" },
        { "step-wait", "wait", "Wait" },
        { "step-capture", "capture_screenshot", "Capture screenshot" },
        { "step-close-browser", "close_browser", "Close browser" },
    };
    for (std::size_t index = 0; index < steps.size(); ++index) {
        EXPECT_EQ(steps[index].id, expected[index].id);
        EXPECT_EQ(steps[index].step_type, expected[index].step_type);
        EXPECT_EQ(steps[index].label, expected[index].label);
        EXPECT_TRUE(steps[index].enabled);
        EXPECT_FALSE(steps[index].output_var);
    }
    // Only steps 0, 2 and 3 carry a value. For the address just the scheme is fixed, so the page
    // itself may change freely.
    EXPECT_EQ(steps[0].value, "browser_automation");
    EXPECT_FALSE(steps[1].value);
    ASSERT_TRUE(steps[2].value);
    EXPECT_TRUE(steps[2].value->starts_with("https://"));
    EXPECT_EQ(steps[3].value, "2");
    EXPECT_FALSE(steps[4].value);
    EXPECT_FALSE(steps[5].value);
}

TEST(BuiltinWorkflows, OtherIdsGetOneEngineStepNamingThemUntested)
{
    // An id that is no supported engine, even the empty one, is still written into the step.
    // Rejecting it is left to the code that resolves the engine.
    for (std::string const id : { "gemini_generate_image", "custom-my-flow", "" }) {
        auto const steps = helpers::default_workflow_steps(id);
        ASSERT_EQ(steps.size(), 1u) << id;
        EXPECT_EQ(steps[0], helpers::engine_step(id));
        EXPECT_EQ(steps[0].id, "step-set-engine");
        EXPECT_EQ(steps[0].step_type, "set_engine");
        EXPECT_EQ(steps[0].label, "Select engine");
        EXPECT_EQ(steps[0].value, id);
        EXPECT_TRUE(steps[0].enabled);
    }
}

TEST(BuiltinWorkflows, StepTypesAndLabelsCompareExactly)
{
    EXPECT_EQ(helpers::default_step_label("replace_prompt"), "Replace prompt");
    EXPECT_EQ(helpers::default_step_label("evaluate_js"), "Run JavaScript");
    // Text that is not exactly a known type, such as one with a trailing space or other capitals,
    // gets the fallback label and no error.
    EXPECT_EQ(helpers::default_step_label("set_engine "), "Custom step");
    EXPECT_EQ(helpers::default_step_label(""), "Custom step");
    EXPECT_EQ(helpers::default_step_label("Set_Engine"), "Custom step");
    for (auto const& type : WORKFLOW_STEP_TYPES)
        EXPECT_TRUE(helpers::is_supported_step_type(type.step_type)) << type.step_type;
    EXPECT_FALSE(helpers::is_supported_step_type("click "));
    EXPECT_FALSE(helpers::is_supported_step_type("CLICK"));
    EXPECT_FALSE(helpers::is_supported_step_type("step_type"));
}

TEST(BuiltinWorkflows, EnginesAreExactlyTheBuiltinIds)
{
    for (auto const& builtin : BUILTIN_WORKFLOWS)
        EXPECT_TRUE(helpers::is_supported_worker_workflow_id(builtin.id)) << builtin.id;
    // An unknown id still gets a provider name, so a provider is no proof that the engine is
    // supported.
    for (std::string const other : { "Gemini_generate_image", "grok_generate_image ", "custom-x", "" }) {
        EXPECT_FALSE(helpers::is_supported_worker_workflow_id(other)) << other;
        EXPECT_EQ(helpers::default_provider_for_workflow(other), "Custom Provider") << other;
    }
}

TEST(StepSeconds, AcceptsOnlyAnOptionalPlusAndDigits)
{
    struct Case {
        char const* text;
        std::optional<std::uint64_t> expected;
    };
    // Leading zeros do not count towards overflow, so the long "…045" gives 45. UINT64_MAX is the
    // largest value read; one more gives no value instead of wrapping round to 0. Digits are ASCII
    // only, and blanks are refused, so " 45" has to be trimmed by the caller. The limit of 300
    // seconds is not applied here: resolve_timeout_from_steps adds it.
    Case const cases[] = {
        { "0", 0 },
        { "300", 300 },
        { "+07", 7 },
        { "0000000000000000000000045", 45 },
        { "18446744073709551615", UINT64_MAX },
        { "18446744073709551616", std::nullopt },
        { "99999999999999999999", std::nullopt },
        { "", std::nullopt },
        { "+", std::nullopt },
        { "-", std::nullopt },
        { "-5", std::nullopt },
        { "++1", std::nullopt },
        { "1e2", std::nullopt },
        { "4.5", std::nullopt },
        { " 45", std::nullopt },
        { "٣", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(helpers::parse_step_seconds(c.text), c.expected) << '"' << c.text << '"';
}
