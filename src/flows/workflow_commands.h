#pragma once

// The operations on the image-generation workflow list: saving, deleting, importing and exporting custom
// workflows from the web UI, and the two operations the REST API's workflow routes share with it. Users keep
// only browser automations: every saved or imported workflow runs on "browser_automation" with the media type
// "browser". The built-in workflows are shown, exported and run like the others but never changed or removed.
//
// Each operation holds the workflow list's lock only while it reads or changes the list, never during file work
// or while the settings file is written.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "state/workflow_records.h"

namespace zolta {
class WorkerState;
}

namespace zolta::flows {

// The start of the refusal of a workflow whose export file its own import would refuse (its steps would take
// too much memory once read): a save, an import and an export refuse such a workflow.
inline constexpr std::string_view WORKFLOW_TOO_LARGE = "Workflow too large:";

// What the workflows may take of the settings file, written compact: each alone, and all together. The settings
// file is rewritten whole at every change of any setting, so what it holds bounds the cost of every such change;
// a save or an import past either bound is refused (WORKFLOW_TOO_LARGE) and nothing changes. A settings file
// that already holds more keeps it.
inline constexpr std::size_t MAX_WORKFLOW_SETTINGS_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t MAX_WORKFLOWS_SETTINGS_BYTES = 8 * 1024 * 1024;

// Creates a custom workflow (request without `id`) or changes one in place, then saves the settings. Answers
// the saved workflow. When the settings cannot be written the change stays in memory and the write's message
// is the answer. A workflow whose export could not be imported again is refused (WORKFLOW_TOO_LARGE) and
// nothing changes.
Result<WorkflowDefinition> save_workflow_internal(SaveWorkflowRequest const& request, WorkerState& state);

// A copy of the workflow with exactly this id.
Result<WorkflowDefinition> get_workflow_detail_internal(std::string_view id, WorkerState& state);

// Removes the custom workflows with exactly this id; asking for a built-in or unknown id is no error. Answers
// whether something was removed; the settings are written only then.
Result<bool> delete_workflow(WorkerState& state, std::string_view id);

// Adds the workflow of an export file (or of a bare workflow object) as a new custom workflow under a fresh id.
Result<WorkflowDefinition> import_workflow(WorkerState& state, std::filesystem::path const& path);

// Writes the workflow's export file to the path the user chose, in place, and answers the path as given.
Result<std::string> export_workflow(WorkerState& state, std::string_view id, std::string const& path);

}
