#pragma once

// What a run of an image-generation workflow takes from the workflow's enabled steps: the final prompt, the
// engine, the timeout and the style hint. Each operation reads only the steps of its own types, in list order,
// and changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "state/workflow_records.h"

namespace zolta::helpers {

// Prefixes, then the (possibly replaced) prompt, then suffixes, joined with single spaces. May be empty; the
// caller decides whether an empty prompt is acceptable.
std::string apply_prompt_steps(WorkflowDefinition const& workflow, std::string_view prompt);

// The workflow's own engine, or the one the last enabled engine step names.
Result<std::string> resolve_engine_from_steps(WorkflowDefinition const& workflow);

// The requested timeout in seconds, unless an enabled timeout step overrides it; without either, 0 (no limit)
// for browser workflows and 60 for the others.
Result<std::uint64_t> resolve_timeout_from_steps(WorkflowDefinition const& workflow,
    std::optional<std::uint64_t> requested_timeout);

// The requested style hint, else the workflow's default one, unless an enabled style-hint step sets or clears it.
std::optional<std::string> resolve_style_hint_from_steps(WorkflowDefinition const& workflow,
    std::optional<std::string> requested_style_hint);

}
