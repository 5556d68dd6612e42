/*
 * Turns the constant tables of workflows, step types and engines into records, labels and
 * yes-or-no answers, searching each table from its start. The default workflow list walks the
 * built-in rows and asks for the steps of each; those steps all come from one maker, which looks
 * the label up by type. Nothing here keeps state, and unknown text is no error: it yields the
 * custom label or provider, false, or no value.
 */
#include "flows/workflow_builtins.h"

#include <algorithm>
#include <limits>

namespace zolta::helpers {

std::vector<WorkflowDefinition> default_workflow_definitions()
{
    std::vector<WorkflowDefinition> definitions;
    definitions.reserve(BUILTIN_WORKFLOWS.size());
    for (auto const& builtin : BUILTIN_WORKFLOWS) {
        WorkflowDefinition definition;
        definition.id = std::string(builtin.id);
        definition.name = std::string(builtin.name);
        definition.workflow_id = std::string(builtin.id);
        definition.provider = std::string(builtin.provider);
        definition.media_type = std::string(builtin.media_type);
        definition.status = "ready";
        definition.enabled = true;
        // Because of this flag save_workflow_internal refuses to change the record and
        // delete_workflow passes it over.
        definition.editable = false;
        definition.steps = default_workflow_steps(builtin.id);
        definitions.push_back(std::move(definition));
    }
    return definitions;
}

WorkflowStep make_step(std::string_view id, std::string_view step_type, std::optional<std::string> value)
{
    WorkflowStep step;
    step.id = std::string(id);
    step.step_type = std::string(step_type);
    step.label = default_step_label(step_type);
    step.enabled = true;
    step.value = std::move(value);
    return step;
}

WorkflowStep engine_step(std::string workflow_id)
{
    return make_step(ENGINE_STEP_ID, STEP_SET_ENGINE, std::move(workflow_id));
}

std::vector<WorkflowStep> default_workflow_steps(std::string_view workflow_id)
{
    if (workflow_id != BROWSER_AUTOMATION_WORKFLOW_ID)
        return { engine_step(std::string(workflow_id)) };
    return {
        engine_step(std::string(BROWSER_AUTOMATION_WORKFLOW_ID)),
        make_step("step-open-browser", "open_browser", std::nullopt),
        make_step("step-goto", "goto", std::string(BROWSER_AUTOMATION_START_URL)),
        make_step("step-wait", "wait", "2"),
        make_step("step-capture", "capture_screenshot", std::nullopt),
        make_step("step-close-browser", "close_browser", std::nullopt),
    };
}

std::string default_step_label(std::string_view step_type)
{
    auto const found = std::ranges::find(WORKFLOW_STEP_TYPES, step_type, &WorkflowStepType::step_type);
    if (found == WORKFLOW_STEP_TYPES.end())
        return std::string(CUSTOM_STEP_LABEL);
    return std::string(found->default_label);
}

bool is_supported_step_type(std::string_view step_type)
{
    return std::ranges::find(WORKFLOW_STEP_TYPES, step_type, &WorkflowStepType::step_type)
        != WORKFLOW_STEP_TYPES.end();
}

bool is_supported_worker_workflow_id(std::string_view workflow_id)
{
    return std::ranges::find(WORKFLOW_ENGINES, workflow_id) != WORKFLOW_ENGINES.end();
}

std::string default_provider_for_workflow(std::string_view workflow_id)
{
    auto const found = std::ranges::find(BUILTIN_WORKFLOWS, workflow_id, &BuiltinWorkflow::id);
    if (found == BUILTIN_WORKFLOWS.end())
        return std::string(CUSTOM_PROVIDER);
    return std::string(found->provider);
}

std::optional<std::uint64_t> parse_step_seconds(std::string_view text)
{
    // Only one sign goes: "+30" reads as 30, "++30" fails at the second sign, and "+" alone is
    // left empty and refused.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t number = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, since unsigned arithmetic would wrap without notice.
        // The new number fits exactly when the old one is at most (MAX - digit) / 10, rounded
        // down: after 1844674407370955161 the digit 5 still fits and gives MAX, while 6 is
        // refused.
        if (number > (MAX - digit) / 10)
            return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

}
