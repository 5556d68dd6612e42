#pragma once

// The run of an image-generation workflow for one prompt on one browser profile, and the rules it shares with
// the batch runs: how a user prompt becomes the prompt the worker receives, and which worker status words
// mean success.

#include <string>
#include <string_view>

#include "core/result.h"
#include "state/workflow_records.h"
#include "worker/run_records.h"

namespace zolta {

class WorkerState;

namespace helpers {

// True when the status, trimmed and in ASCII lower case, is "ok", "done", "success", "completed" or
// "succeeded".
bool is_success_status_text(std::string_view status);

}

// The media type that marks a browser workflow for the prompt rule. NOTE: The prompt rule compares it
// exactly, while the timeout rule of the step resolution accepts any letter case and surrounding blanks, so a
// workflow of media type "Browser" gets a browser workflow's timeout but a generator's prompt handling.
inline constexpr std::string_view BROWSER_MEDIA_TYPE = "browser";

// What a browser workflow sends when the user gave no prompt: such a workflow needs none.
inline constexpr std::string_view BROWSER_WORKFLOW_PROMPT = "browser-workflow";

inline constexpr std::string_view EMPTY_PROMPT_MESSAGE = "Prompt cannot be empty";
inline constexpr std::string_view PROMPT_EMPTIED_BY_STEPS_MESSAGE = "Prompt became empty after workflow steps";

// The prompt as the batch runs send it: for a browser workflow the prompt trimmed (or BROWSER_WORKFLOW_PROMPT
// when nothing is left), with no prompt step applied; for any other workflow the prompt steps applied to the
// prompt as received. May be empty.
std::string prepare_workflow_prompt(WorkflowDefinition const& workflow, std::string_view prompt);

// The same for a single run, which also refuses a blank prompt for a workflow that is not a browser workflow
// (EMPTY_PROMPT_MESSAGE, before the steps run) and a prompt that the steps leave blank
// (PROMPT_EMPTIED_BY_STEPS_MESSAGE).
Result<std::string> prepare_single_run_prompt(WorkflowDefinition const& workflow, std::string_view prompt);

// Runs the workflow for one prompt: ensures the worker, resolves the profile, the workflow, the engine, the
// prompt, the style hint, the login timeout and the save folder, posts one request to /execute-workflow and
// answers the worker's reply. The worker's status is not judged: a failed generation is still a result.
Result<WhiskRunResponse> run_whisk_workflow(WorkerState& state, WhiskRunRequest const& request);

// IPC command `run_image_workflow` (asynchronous).
Result<WhiskRunResponse> run_image_workflow(WorkerState& state, WhiskRunRequest const& request);

}
