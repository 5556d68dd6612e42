#include "flows/workflow_commands.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/document_memory.h"
#include "core/files.h"
#include "core/outside_file.h"
#include "core/text.h"
#include "flows/workflow_builtins.h"
#include "flows/workflow_normalization.h"
#include "json/strict_json.h"
#include "state/sanitize.h"
#include "state/worker_state.h"

namespace zolta::flows {

namespace {

constexpr std::string_view CUSTOM_WORKFLOW_MEDIA_TYPE = "browser";

std::string custom_workflow_provider(std::optional<std::string> const& provider)
{
    if (provider && !is_blank(*provider))
        return std::string(trim(*provider));
    return helpers::default_provider_for_workflow(BROWSER_AUTOMATION_WORKFLOW_ID);
}

// Fills every field a save or an import decides, leaving `id` and `editable` to the caller.
void fill_custom_workflow(WorkflowDefinition& workflow, std::string name, std::string provider, bool enabled,
    std::optional<std::string> prompt_prefix, std::optional<std::string> prompt_suffix,
    std::optional<std::string> default_style_hint, std::vector<WorkflowStep> steps)
{
    workflow.name = std::move(name);
    workflow.workflow_id = std::string(BROWSER_AUTOMATION_WORKFLOW_ID);
    workflow.provider = std::move(provider);
    workflow.media_type = std::string(CUSTOM_WORKFLOW_MEDIA_TYPE);
    workflow.status = "ready";
    workflow.enabled = enabled;
    workflow.prompt_prefix = helpers::sanitize_optional_text(std::move(prompt_prefix));
    workflow.prompt_suffix = helpers::sanitize_optional_text(std::move(prompt_suffix));
    workflow.default_style_hint = helpers::sanitize_optional_text(std::move(default_style_hint));
    workflow.steps = std::move(steps);
}

// The export file of `workflow` as export_workflow writes it.
WorkflowTransferFile transfer_file_of(WorkflowDefinition workflow)
{
    WorkflowTransferFile transfer;
    transfer.workflow = std::move(workflow);
    transfer.version = WORKFLOW_TRANSFER_VERSION;
    transfer.exported_at = WorkerState::now_millis();
    return transfer;
}

// The export file's text, once it is known that import_workflow reads it back: within the documents' cap and
// the documents' memory rule. A workflow's steps take far more memory than their text once every key is written
// out, so a workflow a client could send may have an export that no import takes.
Result<std::string> export_text_of(WorkflowTransferFile const& transfer)
{
    // Writing a record never fails; the serialisation message of the format stays unused.
    auto text = json::to_json_text(transfer, json::JsonStyle::Pretty);
    auto refusal = [&](std::string_view reason) {
        return fail("{} with its {} steps, its export file could not be imported again: {}", WORKFLOW_TOO_LARGE,
            transfer.workflow.steps.size(), reason);
    };
    if (text.size() > MAX_DOCUMENT_FILE_BYTES)
        return refusal(fmt::format("it would be larger than {} MiB", MAX_DOCUMENT_FILE_BYTES / (1024 * 1024)));
    if (auto readable = json::check_request_json(text, json::DuplicateKeys::Refuse); !readable)
        return refusal(readable.error());
    return text;
}

// Refuses a workflow whose export could not be imported again, before it is kept: at its first save, with a
// message that says so, rather than at an import that can no longer be helped.
Result<void> check_export_reads_back(WorkflowDefinition const& workflow)
{
    TRY(export_text_of(transfer_file_of(workflow)));
    return {};
}

double mebibytes(std::size_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Refuses a workflow that would pass what the settings may hold, alone or with the others of `workflows` (the one
// it replaces, when it replaces one, left out).
Result<void> check_settings_room(std::vector<WorkflowDefinition> const& workflows, WorkflowDefinition const& workflow,
    WorkflowDefinition const* replaced)
{
    auto const bytes = json::to_json_text(workflow).size();
    if (bytes > MAX_WORKFLOW_SETTINGS_BYTES)
        return fail("{} it would take {:.1f} MiB of the settings, and one workflow may take at most {} MiB",
            WORKFLOW_TOO_LARGE, mebibytes(bytes), MAX_WORKFLOW_SETTINGS_BYTES / (1024 * 1024));
    auto total = bytes;
    for (auto const& other : workflows) {
        if (&other != replaced)
            total += json::to_json_text(other).size();
    }
    if (total > MAX_WORKFLOWS_SETTINGS_BYTES)
        return fail("{} the workflows would take {:.1f} MiB of the settings together, and they may take at most {} "
                    "MiB; delete a workflow you no longer need first",
            WORKFLOW_TOO_LARGE, mebibytes(total), MAX_WORKFLOWS_SETTINGS_BYTES / (1024 * 1024));
    return {};
}

// Appends a new custom workflow under a fresh id made from its name, against the list as it is under the lock.
Result<WorkflowDefinition> append_custom_workflow(WorkerState& state, WorkflowDefinition workflow)
{
    auto workflows = TRY(state.workflows().lock());
    workflow.id = TRY(helpers::build_unique_custom_workflow_id(*workflows, workflow.name));
    workflow.editable = true;
    TRY(check_export_reads_back(workflow));
    TRY(check_settings_room(*workflows, workflow, nullptr));
    workflows->push_back(workflow);
    return workflow;
}

}

Result<WorkflowDefinition> save_workflow_internal(SaveWorkflowRequest const& request, WorkerState& state)
{
    std::string name(trim(request.name));
    if (name.empty())
        return fail("Workflow name cannot be empty");
    auto const engine = trim(request.workflow_id);
    if (!engine.empty() && engine != BROWSER_AUTOMATION_WORKFLOW_ID)
        return fail("Custom workflows are browser automations only (workflow_id = browser_automation).");
    auto provider = custom_workflow_provider(request.provider);
    if (request.media_type && !is_blank(*request.media_type)
        && ascii_lowercase(trim(*request.media_type)) != CUSTOM_WORKFLOW_MEDIA_TYPE)
        return fail("Custom workflows are browser automations only (media_type = browser).");
    auto steps = TRY(helpers::normalize_workflow_steps(request.steps, std::string(BROWSER_AUTOMATION_WORKFLOW_ID),
        request.prompt_prefix, request.prompt_suffix, request.default_style_hint));

    WorkflowDefinition saved;
    if (!request.id) {
        fill_custom_workflow(saved, std::move(name), std::move(provider), request.enabled.value_or(true),
            request.prompt_prefix, request.prompt_suffix, request.default_style_hint, std::move(steps));
        saved = TRY(append_custom_workflow(state, std::move(saved)));
    } else {
        auto workflows = TRY(state.workflows().lock());
        auto found = std::ranges::find(*workflows, *request.id, &WorkflowDefinition::id);
        if (found == workflows->end())
            return fail("Workflow not found: {}", *request.id);
        if (!found->editable)
            return fail("Built-in workflow cannot be edited.");
        WorkflowDefinition changed = *found;
        fill_custom_workflow(changed, std::move(name), std::move(provider), request.enabled.value_or(true),
            request.prompt_prefix, request.prompt_suffix, request.default_style_hint, std::move(steps));
        TRY(check_export_reads_back(changed));
        TRY(check_settings_room(*workflows, changed, &*found));
        *found = changed;
        saved = std::move(changed);
    }
    TRY(state.persist_all());
    return saved;
}

Result<WorkflowDefinition> get_workflow_detail_internal(std::string_view id, WorkerState& state)
{
    auto workflows = TRY(state.list_workflows());
    auto found = std::ranges::find(workflows, id, &WorkflowDefinition::id);
    if (found == workflows.end())
        return fail("Workflow not found: {}", id);
    return std::move(*found);
}

Result<bool> delete_workflow(WorkerState& state, std::string_view id)
{
    bool removed = false;
    {
        auto workflows = TRY(state.workflows().lock());
        auto erased = std::erase_if(*workflows,
            [id](WorkflowDefinition const& workflow) { return workflow.id == id && workflow.editable; });
        removed = erased > 0;
    }
    if (removed)
        TRY(state.persist_all());
    return removed;
}

Result<WorkflowDefinition> import_workflow(WorkerState& state, std::filesystem::path const& path)
{
    // The file's text and its document are charged to the budget of documents from outside while they are held.
    DocumentMemoryScope memory;
    auto text = read_document_file(path);
    if (text && !is_valid_utf8(*text))
        text = fail("stream did not contain valid UTF-8");
    if (!text)
        return fail("Failed to read workflow file {}: {}", quoted_path(path), text.error());

    // The file is a document from outside, read by the rule every such document follows: one whose values would
    // take too much memory is refused while it is parsed.
    auto document = json::parse_request_json(*text, json::DuplicateKeys::Refuse);
    if (!document)
        return fail("Invalid workflow file format: {}", document.error());
    std::string().swap(*text);
    WorkflowDefinition definition;
    if (auto transfer = json::read_record<WorkflowTransferFile>(*document)) {
        definition = std::move(transfer->workflow);
    } else {
        auto bare = json::read_record<WorkflowDefinition>(*document);
        if (!bare)
            return fail("Invalid workflow file format: {}", bare.error());
        definition = std::move(*bare);
    }

    std::string name(trim(definition.name));
    if (name.empty())
        return fail("Imported workflow name cannot be empty");
    auto const media_type = trim(definition.media_type);
    if (trim(definition.workflow_id) != BROWSER_AUTOMATION_WORKFLOW_ID || media_type.empty()
        || ascii_lowercase(media_type) != CUSTOM_WORKFLOW_MEDIA_TYPE)
        return fail("Only browser automation workflows can be imported right now.");
    auto steps = TRY(helpers::normalize_existing_workflow_steps(std::move(definition.steps),
        std::string(BROWSER_AUTOMATION_WORKFLOW_ID), definition.prompt_prefix, definition.prompt_suffix,
        definition.default_style_hint));
    auto provider = custom_workflow_provider(definition.provider);

    // The file's own id, status and editable flag are not used, so an import never replaces a workflow.
    WorkflowDefinition imported;
    fill_custom_workflow(imported, std::move(name), std::move(provider), definition.enabled,
        std::move(definition.prompt_prefix), std::move(definition.prompt_suffix),
        std::move(definition.default_style_hint), std::move(steps));
    imported = TRY(append_custom_workflow(state, std::move(imported)));
    TRY(state.persist_all());
    return imported;
}

Result<std::string> export_workflow(WorkerState& state, std::string_view id, std::string const& path)
{
    // A workflow kept before its size was checked at its save may still have an export no import takes; no
    // such file is written.
    auto const text = TRY(export_text_of(transfer_file_of(TRY(get_workflow_detail_internal(id, state)))));
    if (auto written = write_file_in_place(path, text); !written)
        return fail("Failed to write export file {}: {}", quoted_path(path), written.error());
    return path;
}

}
