#pragma once

// The constant vocabulary of image-generation workflows: the five built-in workflows, the engines the worker
// can run, the 17 step types with their default labels, and the default steps and providers. Every comparison
// here is exact and case-sensitive on the text as passed; callers trim where they mean to.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/workflow_records.h"

namespace zolta {

struct BuiltinWorkflow {
    // Both the record's `id` and its `workflowId`.
    std::string_view id;
    std::string_view name;
    std::string_view provider;
    std::string_view media_type;
};

inline constexpr std::array<BuiltinWorkflow, 5> BUILTIN_WORKFLOWS = { {
    { "whisk_generate_image", "Generate with Whisk", "Google Labs", "image" },
    { "gemini_generate_image", "Generate with Gemini", "Google Gemini", "image" },
    { "grok_generate_image", "Generate with Grok", "xAI Grok", "image" },
    { "flow_generate_image", "Generate with Flow", "Google Labs Flow", "image" },
    { "browser_automation", "Browser Automation", "Browser Automation", "browser" },
} };

inline constexpr std::string_view BROWSER_AUTOMATION_WORKFLOW_ID = "browser_automation";

// The workflow ids the worker can execute: exactly the built-in ids.
inline constexpr std::array<std::string_view, 5> WORKFLOW_ENGINES = {
    "browser_automation",
    "whisk_generate_image",
    "gemini_generate_image",
    "grok_generate_image",
    "flow_generate_image",
};

inline constexpr std::string_view STEP_SET_ENGINE = "set_engine";
inline constexpr std::string_view STEP_SET_TIMEOUT_SEC = "set_timeout_sec";
inline constexpr std::string_view STEP_SET_STYLE_HINT = "set_style_hint";
inline constexpr std::string_view STEP_PROMPT_PREFIX = "prompt_prefix";
inline constexpr std::string_view STEP_PROMPT_SUFFIX = "prompt_suffix";
inline constexpr std::string_view STEP_REPLACE_PROMPT = "replace_prompt";

struct WorkflowStepType {
    std::string_view step_type;
    std::string_view default_label;
};

// The first six are read by the application; the other eleven are browser actions passed to the worker as they
// are, which interprets their values.
inline constexpr std::array<WorkflowStepType, 17> WORKFLOW_STEP_TYPES = { {
    { STEP_SET_ENGINE, "Select engine" },
    { STEP_SET_TIMEOUT_SEC, "Set timeout" },
    { STEP_SET_STYLE_HINT, "Set style hint" },
    { STEP_PROMPT_PREFIX, "Add prompt prefix" },
    { STEP_PROMPT_SUFFIX, "Add prompt suffix" },
    { STEP_REPLACE_PROMPT, "Replace prompt" },
    { "open_browser", "Open browser" },
    { "goto", "Go to URL" },
    { "wait", "Wait" },
    { "scroll", "Scroll" },
    { "click", "Click element" },
    { "type", "Type text" },
    { "press_key", "Press key" },
    { "evaluate_js", "Run JavaScript" },
    { "extract_text", "Extract text" },
    { "capture_screenshot", "Capture screenshot" },
    { "close_browser", "Close browser" },
} };

inline constexpr std::string_view CUSTOM_STEP_LABEL = "Custom step";
inline constexpr std::string_view CUSTOM_PROVIDER = "Custom Provider";

// The id of the engine step that the defaults carry and that normalisation inserts where one is missing.
inline constexpr std::string_view ENGINE_STEP_ID = "step-set-engine";

// The start page of the built-in browser automation.
inline constexpr std::string_view BROWSER_AUTOMATION_START_URL = "https://www.youtube.com/";

// The largest value a timeout step may carry.
inline constexpr std::uint64_t MAX_STEP_TIMEOUT_SECONDS = 300;

namespace helpers {

// The five built-in workflows, built anew on every call so callers may change them freely.
std::vector<WorkflowDefinition> default_workflow_definitions();

// The six steps of the built-in browser automation for "browser_automation"; for any other id, one enabled
// engine step naming that id (not tested against the engines).
std::vector<WorkflowStep> default_workflow_steps(std::string_view workflow_id);

// An enabled step with the type's default label and no output variable.
WorkflowStep make_step(std::string_view id, std::string_view step_type, std::optional<std::string> value);

// The enabled "set_engine" step that names the given engine.
WorkflowStep engine_step(std::string workflow_id);

// The default label of a step type; "Custom step" for text that is no step type.
std::string default_step_label(std::string_view step_type);

bool is_supported_step_type(std::string_view step_type);
bool is_supported_worker_workflow_id(std::string_view workflow_id);

// The provider shown for a workflow id; "Custom Provider" for ids that are no engine.
std::string default_provider_for_workflow(std::string_view workflow_id);

// Reads the value of a timeout step: at most one leading "+", then one or more ASCII digits and nothing else,
// the number fitting in 64 bits. The caller trims first and tests the range itself.
std::optional<std::uint64_t> parse_step_seconds(std::string_view text);

}

}
