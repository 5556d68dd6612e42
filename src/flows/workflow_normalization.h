#pragma once

// Turns what arrives as a workflow (a save request, an imported file, the stored list at start-up) into clean
// step lists and a clean workflow list: strict normalisation that refuses bad steps, the fold of the legacy
// prompt fields into steps, the lenient merge with the built-in workflows, and the id of a new custom workflow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "state/workflow_records.h"

namespace zolta::helpers {

// Normalises submitted steps; an absent or empty list folds the legacy prompt texts into steps instead.
// Answers the first problem found as the message the client sees.
Result<std::vector<WorkflowStep>> normalize_workflow_steps(std::optional<std::vector<SaveWorkflowStepRequest>> steps,
    std::string workflow_id,
    std::optional<std::string> prompt_prefix,
    std::optional<std::string> prompt_suffix,
    std::optional<std::string> default_style_hint);

// The same rules for the steps of a workflow that already exists (an imported one, for instance).
Result<std::vector<WorkflowStep>> normalize_existing_workflow_steps(std::vector<WorkflowStep> steps,
    std::string workflow_id,
    std::optional<std::string> prompt_prefix,
    std::optional<std::string> prompt_suffix,
    std::optional<std::string> default_style_hint);

// The workflow list held in memory at start-up: the built-in workflows fresh from their table, then the stored
// custom workflows that can still run, repaired. What cannot be used is dropped without a word, so a hand-edited
// settings file never stops the application.
std::vector<WorkflowDefinition> merge_workflow_definitions(std::vector<WorkflowDefinition> stored);

// "custom-{slug}" from the workflow's name, or a longer form when that id is taken. The result is never the id
// of an existing workflow.
Result<std::string> build_unique_custom_workflow_id(std::vector<WorkflowDefinition> const& existing,
    std::string_view name);

// The same with the clock reading given, in milliseconds since the Unix epoch.
Result<std::string> build_unique_custom_workflow_id(std::vector<WorkflowDefinition> const& existing,
    std::string_view name,
    std::int64_t now_ms);

}
