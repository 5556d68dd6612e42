/*
 * Works out the prompt, engine, timeout and style hint of a workflow run by applying the
 * workflow's steps to what was requested. The four functions are independent of one another and
 * leave the workflow unchanged. Each walks the steps in list order and ignores disabled ones;
 * where several steps set the same value, the last one wins, while prompt prefixes and suffixes
 * accumulate.
 */
#include "flows/step_resolution.h"

#include <utility>
#include <vector>

#include "core/text.h"
#include "flows/workflow_builtins.h"
#include "state/sanitize.h"

namespace zolta::helpers {

namespace {

constexpr std::uint64_t IMAGE_WORKFLOW_TIMEOUT_SECONDS = 60;
// Browser automations wait for the user (a manual login, say), so they have no limit unless one is asked for.
constexpr std::uint64_t BROWSER_WORKFLOW_TIMEOUT_SECONDS = 0;

bool is_browser_workflow(WorkflowDefinition const& workflow)
{
    return equals_ignoring_ascii_case(trim(workflow.media_type), "browser")
        || workflow.workflow_id == BROWSER_AUTOMATION_WORKFLOW_ID;
}

bool is_enabled_step_of(WorkflowStep const& step, std::string_view step_type)
{
    return step.enabled && step.step_type == step_type;
}

}

std::string apply_prompt_steps(WorkflowDefinition const& workflow, std::string_view prompt)
{
    std::string_view base = trim(prompt);
    std::vector<std::string_view> prefixes;
    std::vector<std::string_view> suffixes;
    for (auto const& step : workflow.steps) {
        // A replace step without a value is skipped here and leaves the prompt alone, whereas one
        // with a blank value reaches the last branch and empties it.
        if (!step.enabled || !step.value)
            continue;
        std::string_view const value = trim(*step.value);
        if (step.step_type == STEP_PROMPT_PREFIX && !value.empty())
            prefixes.push_back(value);
        else if (step.step_type == STEP_PROMPT_SUFFIX && !value.empty())
            suffixes.push_back(value);
        else if (step.step_type == STEP_REPLACE_PROMPT)
            base = value;
    }

    std::string result;
    auto append = [&](std::string_view part) {
        if (!result.empty())
            result.push_back(' ');
        result.append(part);
    };
    // Prefixes `a` and `b`, prompt `cat` and suffix `c` give `a b cat c`. An empty base is left
    // out, as appending it would leave a double space.
    for (auto const prefix : prefixes)
        append(prefix);
    if (!base.empty())
        append(base);
    for (auto const suffix : suffixes)
        append(suffix);
    return std::string(trim(result));
}

Result<std::string> resolve_engine_from_steps(WorkflowDefinition const& workflow)
{
    // The id is not checked yet, because a set_engine step may replace an unsupported one; the
    // check follows the loop.
    std::string engine = workflow.workflow_id;
    for (auto const& step : workflow.steps) {
        if (!is_enabled_step_of(step, STEP_SET_ENGINE) || !step.value || is_blank(*step.value))
            continue;
        std::string_view const named = trim(*step.value);
        // This fails at once, even if a later step names a supported engine.
        if (!is_supported_worker_workflow_id(named))
            return fail("Workflow step set_engine is invalid: {}", named);
        engine = std::string(named);
    }
    if (!is_supported_worker_workflow_id(engine))
        return fail("Unsupported workflow engine: {}", engine);
    return engine;
}

Result<std::uint64_t> resolve_timeout_from_steps(WorkflowDefinition const& workflow,
    std::optional<std::uint64_t> requested_timeout)
{
    // A requested timeout takes the place of the default and is not range-checked here; only step
    // values are held to the limit.
    std::uint64_t timeout = requested_timeout.value_or(
        is_browser_workflow(workflow) ? BROWSER_WORKFLOW_TIMEOUT_SECONDS : IMAGE_WORKFLOW_TIMEOUT_SECONDS);
    for (auto const& step : workflow.steps) {
        if (!is_enabled_step_of(step, STEP_SET_TIMEOUT_SEC))
            continue;
        // Unlike in set_engine, a blank value is an error here rather than skipped.
        if (!step.value || is_blank(*step.value))
            return fail("set_timeout_sec step requires a value");
        std::string_view const text = trim(*step.value);
        auto const seconds = parse_step_seconds(text);
        if (!seconds)
            return fail("Invalid set_timeout_sec value: {}", text);
        if (*seconds > MAX_STEP_TIMEOUT_SECONDS)
            return fail("set_timeout_sec must be between 0 and 300");
        timeout = *seconds;
    }
    return timeout;
}

std::optional<std::string> resolve_style_hint_from_steps(WorkflowDefinition const& workflow,
    std::optional<std::string> requested_style_hint)
{
    std::optional<std::string> hint = sanitize_optional_text(std::move(requested_style_hint));
    if (!hint)
        hint = sanitize_optional_text(workflow.default_style_hint);
    for (auto const& step : workflow.steps) {
        // The step's sanitised value replaces the hint outright, so when it comes to nothing, the
        // requested and default hints are dropped too.
        if (is_enabled_step_of(step, STEP_SET_STYLE_HINT))
            hint = sanitize_optional_text(step.value);
    }
    return hint;
}

}
