/*
 * Plain data records that carry REST answers and requests between program code and JSON. Each
 * struct lists its members in json_fields, pairing a key with a member pointer, and that list is
 * what describes the record to the codec. Members that are std::optional or generic JSON values
 * are listed as optional, the others as required. Nothing here checks or derives values, so
 * whoever fills a record keeps its fields consistent.
 */
#pragma once

// The records the local REST API answers with and reads: workflow runs and their request, flow jobs, the
// answer of a synchronous flow run, and the server's self-description with its endpoint list. camelCase keys,
// compact JSON. See json/record.h for the reading and writing rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace zolta {

// One image-workflow run started through the REST API; written only.
struct RestWorkflowRunRecord {
    std::string id;
    std::string workflow_id;
    std::string mode;
    std::string status;
    std::uint64_t created_at = 0;
    // Optional, unlike created_at, so a run can be reported before it has started or ended.
    std::optional<std::uint64_t> started_at;
    std::optional<std::uint64_t> finished_at;
    std::uint64_t prompt_count = 0;
    std::optional<std::string> profile_id;
    std::optional<std::string> error;
    // A default-constructed value is JSON null, so that is what it holds before anything is
    // assigned.
    nlohmann::json result;

    static constexpr std::string_view json_name = "RestWorkflowRunRecord";
    static constexpr auto json_fields()
    {
        using R = RestWorkflowRunRecord;
        // The string is the outside name and the pointer the inside one: renaming a member leaves
        // the JSON alone, while changing the string changes what clients see.
        return json::fields(json::required("id", &R::id),
            json::required("workflowId", &R::workflow_id),
            json::required("mode", &R::mode),
            json::required("status", &R::status),
            json::required("createdAt", &R::created_at),
            json::optional("startedAt", &R::started_at),
            json::optional("finishedAt", &R::finished_at),
            json::required("promptCount", &R::prompt_count),
            json::optional("profileId", &R::profile_id),
            json::optional("error", &R::error),
            json::optional("result", &R::result));
    }
    // Compares every member, times and result included. nlohmann::json compares numbers by value,
    // so the results 1 and 1.0 are equal.
    bool operator==(RestWorkflowRunRecord const&) const = default;
};

// Body of the REST routes that start an image-workflow run; every key optional, `{}` is enough. Turned into a
// generic value (nlohmann::json(json::to_json_value(request))) its members come out in ascending key order.
struct RestWorkflowRunRequest {
    // Separate from prompts, and this type allows both, either or neither; the code that reads the
    // request has to settle which counts.
    std::optional<std::string> prompt;
    // The optional around the list can tell a missing key (no value) from `[]` (an empty list),
    // which the bare vector in SaveQueueTaskRequest::profile_ids cannot.
    std::optional<std::vector<std::string>> prompts;
    std::optional<std::string> style_hint;
    std::optional<std::uint64_t> manual_login_timeout_sec;
    std::optional<std::string> save_dir;
    std::optional<std::string> profile_id;
    std::optional<std::string> reference_image_path;
    std::optional<std::string> reference_title_image_path;
    std::optional<std::string> reference_scene_image_path;
    std::optional<std::string> reference_style_image_path;

    static constexpr std::string_view json_name = "RestWorkflowRunRequest";
    static constexpr auto json_fields()
    {
        using R = RestWorkflowRunRequest;
        // No key is required, so a new field has to be listed as optional too, or `{}` would no
        // longer be enough.
        return json::fields(json::optional("prompt", &R::prompt),
            json::optional("prompts", &R::prompts),
            json::optional("styleHint", &R::style_hint),
            json::optional("manualLoginTimeoutSec", &R::manual_login_timeout_sec),
            json::optional("saveDir", &R::save_dir),
            json::optional("profileId", &R::profile_id),
            json::optional("referenceImagePath", &R::reference_image_path),
            json::optional("referenceTitleImagePath", &R::reference_title_image_path),
            json::optional("referenceSceneImagePath", &R::reference_scene_image_path),
            json::optional("referenceStyleImagePath", &R::reference_style_image_path));
    }
    bool operator==(RestWorkflowRunRequest const&) const = default;
};

// One background flow job; written only.
struct FlowJobRecord {
    std::string id;
    std::string flow_id;
    std::string status;
    // Held as generic JSON, so the record puts no shape on it; null until assigned, as is output.
    nlohmann::json inputs;
    std::optional<std::string> profile_id;
    nlohmann::json output;
    std::optional<std::string> error;
    // Stored by itself, since the record has no start or finish time to work it out from.
    std::optional<std::uint64_t> duration_ms;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;

    static constexpr std::string_view json_name = "FlowJobRecord";
    static constexpr auto json_fields()
    {
        using R = FlowJobRecord;
        return json::fields(json::required("id", &R::id),
            json::required("flowId", &R::flow_id),
            json::required("status", &R::status),
            json::optional("inputs", &R::inputs),
            json::optional("profileId", &R::profile_id),
            json::optional("output", &R::output),
            json::optional("error", &R::error),
            json::optional("durationMs", &R::duration_ms),
            json::required("createdAt", &R::created_at),
            json::required("updatedAt", &R::updated_at));
    }
    bool operator==(FlowJobRecord const&) const = default;
};

// The answer of a synchronous flow run; written only.
struct FlowRunApiResponse {
    std::string run_id;
    std::string flow_id;
    std::string status;
    // Starts as false, so success has to be set explicitly. Nothing ties it to status; the code
    // that fills the answer sets both.
    bool success = false;
    nlohmann::json output;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> error;

    static constexpr std::string_view json_name = "FlowRunApiResponse";
    static constexpr auto json_fields()
    {
        using R = FlowRunApiResponse;
        return json::fields(json::required("runId", &R::run_id),
            json::required("flowId", &R::flow_id),
            json::required("status", &R::status),
            json::required("success", &R::success),
            json::optional("output", &R::output),
            json::optional("durationMs", &R::duration_ms),
            json::optional("error", &R::error));
    }
    bool operator==(FlowRunApiResponse const&) const = default;
};

// One entry of the REST endpoint list; written only.
struct RestApiEndpointDoc {
    std::string method;
    std::string path;
    std::string summary;
    std::string description;

    static constexpr std::string_view json_name = "RestApiEndpointDoc";
    static constexpr auto json_fields()
    {
        using R = RestApiEndpointDoc;
        return json::fields(json::required("method", &R::method),
            json::required("path", &R::path),
            json::required("summary", &R::summary),
            json::required("description", &R::description));
    }
    // RestApiInfo relies on this: its defaulted comparison goes through the endpoints entry by
    // entry and would be deleted without it.
    bool operator==(RestApiEndpointDoc const&) const = default;
};

// The REST server's status and addresses; written only (REST and IPC).
struct RestApiInfo {
    bool running = false;
    std::string host;
    std::uint16_t port = 0;
    // This and the two docs addresses are plain strings, not derived from host and port, so a
    // change of either has to be carried over to them.
    std::string base_url;
    std::string docs_url;
    std::string docs_json_url;
    std::optional<std::string> error;
    std::vector<RestApiEndpointDoc> endpoints;
    bool auth_enabled = false;
    // Separate from running, so the record can show a server that is enabled but not running.
    bool enabled = false;
    std::optional<std::string> api_key;
    std::optional<std::string> public_url;

    static constexpr std::string_view json_name = "RestApiInfo";
    static constexpr auto json_fields()
    {
        using R = RestApiInfo;
        return json::fields(json::required("running", &R::running),
            json::required("host", &R::host),
            json::required("port", &R::port),
            json::required("baseUrl", &R::base_url),
            json::required("docsUrl", &R::docs_url),
            json::required("docsJsonUrl", &R::docs_json_url),
            json::optional("error", &R::error),
            json::required("endpoints", &R::endpoints),
            json::required("authEnabled", &R::auth_enabled),
            json::required("enabled", &R::enabled),
            json::optional("apiKey", &R::api_key),
            json::optional("publicUrl", &R::public_url));
    }
    bool operator==(RestApiInfo const&) const = default;
};

}

// A new record has to be added both here and to the instantiation list in rest_records.cpp. The
// names are qualified because the namespace is already closed.
ZOLTA_JSON_DECLARE_RECORD(zolta::RestWorkflowRunRecord)
ZOLTA_JSON_DECLARE_RECORD(zolta::RestWorkflowRunRequest)
ZOLTA_JSON_DECLARE_RECORD(zolta::FlowJobRecord)
ZOLTA_JSON_DECLARE_RECORD(zolta::FlowRunApiResponse)
ZOLTA_JSON_DECLARE_RECORD(zolta::RestApiEndpointDoc)
ZOLTA_JSON_DECLARE_RECORD(zolta::RestApiInfo)
