/*
 * Describes each message of a run once as a plain struct whose json_fields ties every JSON key to
 * a member, so the codec needs no hand-written reader or writer per record. A request is resolved
 * into an Execute payload, the worker answers with a Worker record, and a make_ function turns
 * that into the response for the web UI. Worker and web UI records stay separate types because a
 * member has a single key in its list, and the two sides spell their keys differently. A field
 * added to a struct reaches JSON only once it is added to json_fields as well.
 */
#pragma once

// The records on the road of an image-generation run: the IPC requests (camelCase), the bodies posted to the
// worker and its replies (snake_case), and the results handed back to the web UI (camelCase). See
// json/record.h for the reading and writing rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "state/profile_records.h"
#include "state/workflow_records.h"

namespace zolta {

// Argument `request` of `run_image_workflow`.
struct WhiskRunRequest {
    // The id of a workflow definition, unlike the payload's workflow_id, which names the engine.
    // When absent, the choice is left to resolve_selected_workflow.
    std::optional<std::string> workflow_id;
    // The text as the user gave it. It may be blank for a browser workflow, since
    // prepare_single_run_prompt then puts a fixed prompt in its place.
    std::string prompt;
    // Only a starting value: resolve_style_hint_from_steps weighs it together with the workflow's
    // steps, and its answer is what the worker receives.
    std::optional<std::string> style_hint;
    // In seconds. It may be absent here, but resolve_timeout_from_steps turns it into the plain
    // number that the payload needs.
    std::optional<std::uint64_t> manual_login_timeout_sec;
    // The folder asked for, not necessarily the one used: resolve_requested_save_dir decides, also
    // when this is absent.
    std::optional<std::string> save_dir;
    std::optional<std::string> profile_id;
    // The four reference paths are copied unchanged into the payload, after check_request_paths
    // has accepted the request.
    std::optional<std::string> reference_image_path;
    std::optional<std::string> reference_title_image_path;
    std::optional<std::string> reference_scene_image_path;
    std::optional<std::string> reference_style_image_path;

    // Repeats the struct's name by hand, as in the other records here; nothing derives it from the
    // type, so renaming the struct means changing this text too.
    static constexpr std::string_view json_name = "WhiskRunRequest";
    static constexpr auto json_fields()
    {
        using R = WhiskRunRequest;
        // Only the prompt is required. The strings are the camelCase keys of the web UI, so
        // renaming a member leaves the JSON alone, while changing a string changes the interface.
        return json::fields(json::optional("workflowId", &R::workflow_id),
            json::required("prompt", &R::prompt),
            json::optional("styleHint", &R::style_hint),
            json::optional("manualLoginTimeoutSec", &R::manual_login_timeout_sec),
            json::optional("saveDir", &R::save_dir),
            json::optional("profileId", &R::profile_id),
            json::optional("referenceImagePath", &R::reference_image_path),
            json::optional("referenceTitleImagePath", &R::reference_title_image_path),
            json::optional("referenceSceneImagePath", &R::reference_scene_image_path),
            json::optional("referenceStyleImagePath", &R::reference_style_image_path));
    }
    // Compares member by member, so a new field takes part in equality without a change here, in
    // contrast to json_fields.
    bool operator==(WhiskRunRequest const&) const = default;
};

// Argument `request` of `run_image_workflow_batch` and `run_image_workflow_batch_live`.
struct WhiskBatchRunRequest {
    std::optional<std::string> workflow_id;
    // Takes the place of the single prompt; the other settings are given once and hold for the
    // whole batch.
    std::vector<std::string> prompts;
    std::optional<std::string> style_hint;
    std::optional<std::uint64_t> manual_login_timeout_sec;
    std::optional<std::string> save_dir;
    std::optional<std::string> profile_id;
    std::optional<std::string> reference_image_path;
    std::optional<std::string> reference_title_image_path;
    std::optional<std::string> reference_scene_image_path;
    std::optional<std::string> reference_style_image_path;

    static constexpr std::string_view json_name = "WhiskBatchRunRequest";
    static constexpr auto json_fields()
    {
        using R = WhiskBatchRunRequest;
        // Matches the list of WhiskRunRequest except for "prompts", so a setting added to one
        // request usually belongs in the other as well.
        return json::fields(json::optional("workflowId", &R::workflow_id),
            json::required("prompts", &R::prompts),
            json::optional("styleHint", &R::style_hint),
            json::optional("manualLoginTimeoutSec", &R::manual_login_timeout_sec),
            json::optional("saveDir", &R::save_dir),
            json::optional("profileId", &R::profile_id),
            json::optional("referenceImagePath", &R::reference_image_path),
            json::optional("referenceTitleImagePath", &R::reference_title_image_path),
            json::optional("referenceSceneImagePath", &R::reference_scene_image_path),
            json::optional("referenceStyleImagePath", &R::reference_style_image_path));
    }
    bool operator==(WhiskBatchRunRequest const&) const = default;
};

// Argument `request` of `run_image_workflow_batch_multi_profile_live`; a `profileId` key is skipped.
struct MultiProfileBatchRunRequest {
    std::optional<std::string> workflow_id;
    // One shared list for the whole batch: the request does not say which profile gets which
    // prompt.
    std::vector<std::string> prompts;
    std::optional<std::string> style_hint;
    std::optional<std::uint64_t> manual_login_timeout_sec;
    std::optional<std::string> save_dir;
    // A plain list, not an optional one, so the caller has to name the profiles. The type itself
    // sets no lower bound on their number.
    std::vector<std::string> profile_ids;
    std::optional<std::string> reference_image_path;
    std::optional<std::string> reference_title_image_path;
    std::optional<std::string> reference_scene_image_path;
    std::optional<std::string> reference_style_image_path;

    static constexpr std::string_view json_name = "MultiProfileBatchRunRequest";
    static constexpr auto json_fields()
    {
        using R = MultiProfileBatchRunRequest;
        // "profileIds" is required here, whereas the single-profile requests have an optional
        // "profileId" that may be left out.
        return json::fields(json::optional("workflowId", &R::workflow_id),
            json::required("prompts", &R::prompts),
            json::optional("styleHint", &R::style_hint),
            json::optional("manualLoginTimeoutSec", &R::manual_login_timeout_sec),
            json::optional("saveDir", &R::save_dir),
            json::required("profileIds", &R::profile_ids),
            json::optional("referenceImagePath", &R::reference_image_path),
            json::optional("referenceTitleImagePath", &R::reference_title_image_path),
            json::optional("referenceSceneImagePath", &R::reference_scene_image_path),
            json::optional("referenceStyleImagePath", &R::reference_style_image_path));
    }
    bool operator==(MultiProfileBatchRunRequest const&) const = default;
};

// Body of POST /execute-workflow.
struct ExecuteWorkflowPayload {
    // The engine that resolve_engine_from_steps found. The definition's id is not sent in this
    // field; it is added again when the reply is converted.
    std::string workflow_id;
    // The prepared prompt: prepare_single_run_prompt has already trimmed or replaced it for a
    // browser workflow, or applied the prompt steps for another one.
    std::string prompt;
    std::optional<std::string> style_hint;
    std::optional<std::string> reference_image_path;
    std::optional<std::string> reference_title_image_path;
    std::optional<std::string> reference_scene_image_path;
    std::optional<std::string> reference_style_image_path;
    // Always a number, never null.
    std::uint64_t manual_login_timeout_sec = 0;
    // The definition's steps travel along in full. For a workflow that is not a browser workflow,
    // the prompt beside them already contains the effect of the prompt steps.
    std::optional<std::vector<WorkflowStep>> workflow_steps;
    // A single run fills this with the resolved folder as text, not with the value from the
    // request.
    std::optional<std::string> save_dir;
    // From here down to remote_profile_id the values come from the resolved browser profile, not
    // from the request.
    std::string profile_dir;
    std::optional<std::string> proxy;
    bool headless = false;
    // May be absent for a single run, while the batch payload below insists on a value.
    std::optional<std::string> browser_type;
    std::optional<std::string> remote_api_url;
    std::optional<std::string> remote_profile_id;

    static constexpr std::string_view json_name = "ExecuteWorkflowPayload";
    static constexpr auto json_fields()
    {
        using R = ExecuteWorkflowPayload;
        // The snake_case keys equal the member names. Their order here is the order in which the
        // body is written.
        return json::fields(json::required("workflow_id", &R::workflow_id),
            json::required("prompt", &R::prompt),
            json::optional("style_hint", &R::style_hint),
            json::optional("reference_image_path", &R::reference_image_path),
            json::optional("reference_title_image_path", &R::reference_title_image_path),
            json::optional("reference_scene_image_path", &R::reference_scene_image_path),
            json::optional("reference_style_image_path", &R::reference_style_image_path),
            json::required("manual_login_timeout_sec", &R::manual_login_timeout_sec),
            json::optional("workflow_steps", &R::workflow_steps),
            json::optional("save_dir", &R::save_dir),
            json::required("profile_dir", &R::profile_dir),
            json::optional("proxy", &R::proxy),
            json::required("headless", &R::headless),
            json::optional("browser_type", &R::browser_type),
            json::optional("remote_api_url", &R::remote_api_url),
            json::optional("remote_profile_id", &R::remote_profile_id));
    }
    bool operator==(ExecuteWorkflowPayload const&) const = default;
};

// Body of POST /execute-workflow-batch and POST /execute-workflow-batch-stream.
struct ExecuteWorkflowBatchPayload {
    std::string workflow_id;
    // The whole batch goes out in one request, so the worker, not the caller, steps through the
    // prompts.
    std::vector<std::string> prompts;
    std::optional<std::string> style_hint;
    std::optional<std::string> reference_image_path;
    std::optional<std::string> reference_title_image_path;
    std::optional<std::string> reference_scene_image_path;
    std::optional<std::string> reference_style_image_path;
    // The key is required, and zero is merely the value of a record nobody filled in; code that
    // builds the payload has to set the resolved timeout.
    std::uint64_t manual_login_timeout_sec = 0;
    std::optional<std::vector<WorkflowStep>> workflow_steps;
    std::optional<std::string> save_dir;
    // One profile serves every prompt of this batch; a batch over several profiles uses the next
    // payload instead.
    std::string profile_dir;
    std::optional<std::string> proxy;
    bool headless = false;
    // A plain string has no absent state, so a profile without a browser type needs a concrete
    // value chosen before this payload is built.
    std::string browser_type;
    std::optional<std::string> remote_api_url;
    std::optional<std::string> remote_profile_id;

    static constexpr std::string_view json_name = "ExecuteWorkflowBatchPayload";
    static constexpr auto json_fields()
    {
        using R = ExecuteWorkflowBatchPayload;
        // Differs from the single-run list in two places: "prompts" replaces "prompt", and
        // "browser_type" is required instead of optional.
        return json::fields(json::required("workflow_id", &R::workflow_id),
            json::required("prompts", &R::prompts),
            json::optional("style_hint", &R::style_hint),
            json::optional("reference_image_path", &R::reference_image_path),
            json::optional("reference_title_image_path", &R::reference_title_image_path),
            json::optional("reference_scene_image_path", &R::reference_scene_image_path),
            json::optional("reference_style_image_path", &R::reference_style_image_path),
            json::required("manual_login_timeout_sec", &R::manual_login_timeout_sec),
            json::optional("workflow_steps", &R::workflow_steps),
            json::optional("save_dir", &R::save_dir),
            json::required("profile_dir", &R::profile_dir),
            json::optional("proxy", &R::proxy),
            json::required("headless", &R::headless),
            json::required("browser_type", &R::browser_type),
            json::optional("remote_api_url", &R::remote_api_url),
            json::optional("remote_profile_id", &R::remote_profile_id));
    }
    bool operator==(ExecuteWorkflowBatchPayload const&) const = default;
};

// Body of POST /execute-workflow-multi-profile-stream: one settings record per profile of the batch.
struct ExecuteWorkflowMultiProfilePayload {
    std::string workflow_id;
    std::vector<std::string> prompts;
    std::optional<std::string> style_hint;
    std::optional<std::string> reference_image_path;
    std::optional<std::string> reference_title_image_path;
    std::optional<std::string> reference_scene_image_path;
    std::optional<std::string> reference_style_image_path;
    std::uint64_t manual_login_timeout_sec = 0;
    std::optional<std::vector<WorkflowStep>> workflow_steps;
    std::optional<std::string> save_dir;
    // Takes over the settings that the other two payloads hold at top level, such as the profile
    // folder and the proxy, so that they can differ from one profile to the next.
    std::vector<ProfileForWorkflow> profiles;

    static constexpr std::string_view json_name = "ExecuteWorkflowMultiProfilePayload";
    static constexpr auto json_fields()
    {
        using R = ExecuteWorkflowMultiProfilePayload;
        // Has no top-level profile keys: what belongs to a browser profile goes inside the
        // elements of "profiles".
        return json::fields(json::required("workflow_id", &R::workflow_id),
            json::required("prompts", &R::prompts),
            json::optional("style_hint", &R::style_hint),
            json::optional("reference_image_path", &R::reference_image_path),
            json::optional("reference_title_image_path", &R::reference_title_image_path),
            json::optional("reference_scene_image_path", &R::reference_scene_image_path),
            json::optional("reference_style_image_path", &R::reference_style_image_path),
            json::required("manual_login_timeout_sec", &R::manual_login_timeout_sec),
            json::optional("workflow_steps", &R::workflow_steps),
            json::optional("save_dir", &R::save_dir),
            json::required("profiles", &R::profiles));
    }
    bool operator==(ExecuteWorkflowMultiProfilePayload const&) const = default;
};

// The worker's reply to POST /execute-workflow.
struct WorkerWhiskRunResponse {
    std::string task_id;
    // Free text, not an enumeration. is_success_status_text knows the words that mean success, and
    // the converters pass the text on untouched.
    std::string status;
    std::string prompt;
    // Has no absent state, so a run that made no image still needs some value here, for example an
    // empty string.
    std::string image_path;
    std::string preview_data_url;
    std::vector<std::string> logs;
    // The one field of the reply that may be missing. Its absence alone is no proof of success, as
    // the status is reported separately.
    std::optional<std::string> error;

    static constexpr std::string_view json_name = "WorkerWhiskRunResponse";
    static constexpr auto json_fields()
    {
        using R = WorkerWhiskRunResponse;
        // Six keys are required and only "error" is optional. If the reply cannot be read into
        // this shape, run_whisk_workflow fails with a parse message instead of returning a partial
        // result.
        return json::fields(json::required("task_id", &R::task_id),
            json::required("status", &R::status),
            json::required("prompt", &R::prompt),
            json::required("image_path", &R::image_path),
            json::required("preview_data_url", &R::preview_data_url),
            json::required("logs", &R::logs),
            json::optional("error", &R::error));
    }
    bool operator==(WorkerWhiskRunResponse const&) const = default;
};

// The worker's outcome of one prompt of a batch: an element of `results`, or the `item` of an "item" event.
struct WorkerWhiskBatchItemResponse {
    // The worker's own number for the item. It is handed on unchanged, so the web UI sees the same
    // numbering as the worker's events.
    std::uint64_t index = 0;
    std::string task_id;
    std::string status;
    std::string prompt;
    std::string image_path;
    std::string preview_data_url;
    std::vector<std::string> logs;
    std::optional<std::string> error;

    static constexpr std::string_view json_name = "WorkerWhiskBatchItemResponse";
    static constexpr auto json_fields()
    {
        using R = WorkerWhiskBatchItemResponse;
        // The single-run list with "index" in front. Elements of a batch reply and items of a
        // stream share it, so a change affects both.
        return json::fields(json::required("index", &R::index),
            json::required("task_id", &R::task_id),
            json::required("status", &R::status),
            json::required("prompt", &R::prompt),
            json::required("image_path", &R::image_path),
            json::required("preview_data_url", &R::preview_data_url),
            json::required("logs", &R::logs),
            json::optional("error", &R::error));
    }
    bool operator==(WorkerWhiskBatchItemResponse const&) const = default;
};

// The worker's reply to POST /execute-workflow-batch, and the `result` of a "complete" event.
struct WorkerWhiskBatchRunResponse {
    std::string batch_id;
    // Each element carries its own status and error, so one batch can hold successes and failures
    // side by side.
    std::vector<WorkerWhiskBatchItemResponse> results;

    static constexpr std::string_view json_name = "WorkerWhiskBatchRunResponse";
    static constexpr auto json_fields()
    {
        using R = WorkerWhiskBatchRunResponse;
        return json::fields(json::required("batch_id", &R::batch_id), json::required("results", &R::results));
    }
    bool operator==(WorkerWhiskBatchRunResponse const&) const = default;
};

// The result of `run_image_workflow` for the web UI; `workflow_id` is the id of the definition that ran.
struct WhiskRunResponse {
    std::string task_id;
    std::string status;
    std::string workflow_id;
    std::string prompt;
    std::string image_path;
    std::string preview_data_url;
    // The worker's log lines in the order received; the conversion moves the list as a whole.
    std::vector<std::string> logs;
    std::optional<std::string> error;

    static constexpr std::string_view json_name = "WhiskRunResponse";
    static constexpr auto json_fields()
    {
        using R = WhiskRunResponse;
        // The same values as in the worker's reply under camelCase keys, for example "image_path"
        // becomes "imagePath", plus "workflowId", which the worker does not send.
        return json::fields(json::required("taskId", &R::task_id),
            json::required("status", &R::status),
            json::required("workflowId", &R::workflow_id),
            json::required("prompt", &R::prompt),
            json::required("imagePath", &R::image_path),
            json::required("previewDataUrl", &R::preview_data_url),
            json::required("logs", &R::logs),
            json::optional("error", &R::error));
    }
    bool operator==(WhiskRunResponse const&) const = default;
};

// One prompt's outcome for the web UI; `workflow_id` is the id of the definition that runs.
struct WhiskBatchItemResponse {
    std::uint64_t index = 0;
    std::string task_id;
    std::string status;
    // Repeated in every item, so that an item delivered on its own still tells which workflow it
    // belongs to.
    std::string workflow_id;
    std::string prompt;
    std::string image_path;
    std::string preview_data_url;
    std::vector<std::string> logs;
    std::optional<std::string> error;

    static constexpr std::string_view json_name = "WhiskBatchItemResponse";
    static constexpr auto json_fields()
    {
        using R = WhiskBatchItemResponse;
        // Must stay in step with the worker's item record: a new worker field reaches the web UI
        // only if it is added here, in the struct and in make_whisk_batch_item.
        return json::fields(json::required("index", &R::index),
            json::required("taskId", &R::task_id),
            json::required("status", &R::status),
            json::required("workflowId", &R::workflow_id),
            json::required("prompt", &R::prompt),
            json::required("imagePath", &R::image_path),
            json::required("previewDataUrl", &R::preview_data_url),
            json::required("logs", &R::logs),
            json::optional("error", &R::error));
    }
    bool operator==(WhiskBatchItemResponse const&) const = default;
};

// The result of the batch commands for the web UI.
struct WhiskBatchRunResponse {
    std::string batch_id;
    // The same id that each element of results carries, so it is known even when the list is
    // empty.
    std::string workflow_id;
    std::vector<WhiskBatchItemResponse> results;

    static constexpr std::string_view json_name = "WhiskBatchRunResponse";
    static constexpr auto json_fields()
    {
        using R = WhiskBatchRunResponse;
        // "results" is required, so a batch without outcomes is represented by an empty list.
        return json::fields(json::required("batchId", &R::batch_id),
            json::required("workflowId", &R::workflow_id),
            json::required("results", &R::results));
    }
    bool operator==(WhiskBatchRunResponse const&) const = default;
};

// The web UI's forms of the worker's replies: every worker field unchanged, plus the id of the workflow
// definition that runs (not the engine id).
WhiskRunResponse make_whisk_run_response(WorkerWhiskRunResponse reply, std::string workflow_id);
// Converts one item by itself, which suits both a streamed item and the loop over a finished
// batch.
WhiskBatchItemResponse make_whisk_batch_item(WorkerWhiskBatchItemResponse item, std::string workflow_id);
// Keeps number and order of the results: a reply with three items gives three items, each with its
// own copy of workflow_id.
WhiskBatchRunResponse make_whisk_batch_run_response(WorkerWhiskBatchRunResponse reply, std::string workflow_id);

}

// These stand outside the namespace and so use full names. Each line has its counterpart in the
// source file, where the codec is instantiated.
ZOLTA_JSON_DECLARE_RECORD(zolta::WhiskRunRequest)
ZOLTA_JSON_DECLARE_RECORD(zolta::WhiskBatchRunRequest)
ZOLTA_JSON_DECLARE_RECORD(zolta::MultiProfileBatchRunRequest)
ZOLTA_JSON_DECLARE_RECORD(zolta::ExecuteWorkflowPayload)
ZOLTA_JSON_DECLARE_RECORD(zolta::ExecuteWorkflowBatchPayload)
ZOLTA_JSON_DECLARE_RECORD(zolta::ExecuteWorkflowMultiProfilePayload)
ZOLTA_JSON_DECLARE_RECORD(zolta::WorkerWhiskRunResponse)
ZOLTA_JSON_DECLARE_RECORD(zolta::WorkerWhiskBatchItemResponse)
ZOLTA_JSON_DECLARE_RECORD(zolta::WorkerWhiskBatchRunResponse)
ZOLTA_JSON_DECLARE_RECORD(zolta::WhiskRunResponse)
ZOLTA_JSON_DECLARE_RECORD(zolta::WhiskBatchItemResponse)
ZOLTA_JSON_DECLARE_RECORD(zolta::WhiskBatchRunResponse)
