#pragma once

// The image-generation workflow records: definitions with their steps, the save request a client sends, and
// the export file. Each lists its JSON keys once; see json/record.h for the reading and writing rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zolta {

// One step of a stored workflow. Also the form of `workflow_steps` in the worker's image-run bodies.
struct WorkflowStep {
    std::string id;
    std::string step_type;
    std::string label;
    bool enabled = true;
    // The step's single parameter, always text whatever it means; each step type reads it its own way.
    std::optional<std::string> value;
    std::optional<std::string> output_var;

    static constexpr std::string_view json_name = "WorkflowStep";
    static constexpr auto json_fields()
    {
        using R = WorkflowStep;
        return json::fields(json::required("id", &R::id),
            json::required("stepType", &R::step_type),
            json::required("label", &R::label),
            json::optional("enabled", &R::enabled),
            json::optional("value", &R::value),
            json::optional("outputVar", &R::output_var));
    }
    bool operator==(WorkflowStep const&) const = default;
};

// One image-generation workflow, built-in or custom. Settings file (array `workflows`), IPC, REST, export file.
struct WorkflowDefinition {
    std::string id;
    std::string name;
    std::string workflow_id;
    std::string provider;
    std::string media_type;
    std::string status;
    bool enabled = true;
    bool editable = false;
    std::optional<std::string> prompt_prefix;
    std::optional<std::string> prompt_suffix;
    std::optional<std::string> default_style_hint;
    std::vector<WorkflowStep> steps;

    static constexpr std::string_view json_name = "WorkflowDefinition";
    static constexpr auto json_fields()
    {
        using R = WorkflowDefinition;
        return json::fields(json::required("id", &R::id),
            json::required("name", &R::name),
            json::required("workflowId", &R::workflow_id),
            json::required("provider", &R::provider),
            json::required("mediaType", &R::media_type),
            json::required("status", &R::status),
            json::optional("enabled", &R::enabled),
            json::optional("editable", &R::editable),
            json::optional("promptPrefix", &R::prompt_prefix),
            json::optional("promptSuffix", &R::prompt_suffix),
            json::optional("defaultStyleHint", &R::default_style_hint),
            json::optional("steps", &R::steps));
    }
    bool operator==(WorkflowDefinition const&) const = default;
};

// One step of a save request; only its type is required, the save operation fills the gaps.
struct SaveWorkflowStepRequest {
    std::optional<std::string> id;
    std::string step_type;
    std::optional<std::string> label;
    std::optional<bool> enabled;
    std::optional<std::string> value;
    std::optional<std::string> output_var;

    static constexpr std::string_view json_name = "SaveWorkflowStepRequest";
    static constexpr auto json_fields()
    {
        using R = SaveWorkflowStepRequest;
        return json::fields(json::optional("id", &R::id),
            json::required("stepType", &R::step_type),
            json::optional("label", &R::label),
            json::optional("enabled", &R::enabled),
            json::optional("value", &R::value),
            json::optional("outputVar", &R::output_var));
    }
    bool operator==(SaveWorkflowStepRequest const&) const = default;
};

// What a client sends to create (no `id`) or update a custom workflow: the `request` argument of
// `save_workflow` and the body of the REST save route. `status` and `editable` are not among its keys.
struct SaveWorkflowRequest {
    std::optional<std::string> id;
    std::string name;
    std::string workflow_id;
    std::optional<std::string> provider;
    std::optional<std::string> media_type;
    std::optional<bool> enabled;
    std::optional<std::string> prompt_prefix;
    std::optional<std::string> prompt_suffix;
    std::optional<std::string> default_style_hint;
    std::optional<std::vector<SaveWorkflowStepRequest>> steps;

    static constexpr std::string_view json_name = "SaveWorkflowRequest";
    static constexpr auto json_fields()
    {
        using R = SaveWorkflowRequest;
        return json::fields(json::optional("id", &R::id),
            json::required("name", &R::name),
            json::required("workflowId", &R::workflow_id),
            json::optional("provider", &R::provider),
            json::optional("mediaType", &R::media_type),
            json::optional("enabled", &R::enabled),
            json::optional("promptPrefix", &R::prompt_prefix),
            json::optional("promptSuffix", &R::prompt_suffix),
            json::optional("defaultStyleHint", &R::default_style_hint),
            json::optional("steps", &R::steps));
    }
    bool operator==(SaveWorkflowRequest const&) const = default;
};

// The workflow export file, written pretty; export sets `version` to WORKFLOW_TRANSFER_VERSION.
struct WorkflowTransferFile {
    std::uint32_t version = 0;
    std::uint64_t exported_at = 0;
    WorkflowDefinition workflow;

    static constexpr std::string_view json_name = "WorkflowTransferFile";
    static constexpr auto json_fields()
    {
        using R = WorkflowTransferFile;
        return json::fields(json::required("version", &R::version),
            json::required("exportedAt", &R::exported_at),
            json::required("workflow", &R::workflow));
    }
    bool operator==(WorkflowTransferFile const&) const = default;
};

inline constexpr std::uint32_t WORKFLOW_TRANSFER_VERSION = 1;

}

ZOLTA_JSON_DECLARE_RECORD(zolta::WorkflowStep)
ZOLTA_JSON_DECLARE_RECORD(zolta::WorkflowDefinition)
ZOLTA_JSON_DECLARE_RECORD(zolta::SaveWorkflowStepRequest)
ZOLTA_JSON_DECLARE_RECORD(zolta::SaveWorkflowRequest)
ZOLTA_JSON_DECLARE_RECORD(zolta::WorkflowTransferFile)
