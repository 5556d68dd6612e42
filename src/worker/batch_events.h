#pragma once

// The worker's batch event stream: one JSON object per line, tagged by its member `type`, and the progress
// record the application passes on to the web UI.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "json/record.h"
#include "worker/run_records.h"

namespace zolta {

// The worker's progress report, the `progress` of a "progress" event.
struct WorkerWorkflowProgressResponse {
    std::string stage;
    std::string detail;
    std::string status;
    std::optional<std::uint64_t> index;
    std::optional<std::string> prompt;
    std::string profile_dir;

    static constexpr std::string_view json_name = "WorkerWorkflowProgressResponse";
    static constexpr auto json_fields()
    {
        using R = WorkerWorkflowProgressResponse;
        return json::fields(json::required("stage", &R::stage),
            json::required("detail", &R::detail),
            json::required("status", &R::status),
            json::optional("index", &R::index),
            json::optional("prompt", &R::prompt),
            json::required("profile_dir", &R::profile_dir));
    }
    bool operator==(WorkerWorkflowProgressResponse const&) const = default;
};

// The progress record as the web UI receives it (the `progress` of an "image-batch-progress" event).
struct WorkflowRuntimeProgressEvent {
    std::string stage;
    std::string detail;
    std::string status;
    std::optional<std::uint64_t> index;
    std::optional<std::string> prompt;
    std::string workflow_id;
    std::string profile_dir;

    static constexpr std::string_view json_name = "WorkflowRuntimeProgressEvent";
    static constexpr auto json_fields()
    {
        using R = WorkflowRuntimeProgressEvent;
        return json::fields(json::required("stage", &R::stage),
            json::required("detail", &R::detail),
            json::required("status", &R::status),
            json::optional("index", &R::index),
            json::optional("prompt", &R::prompt),
            json::required("workflowId", &R::workflow_id),
            json::required("profileDir", &R::profile_dir));
    }
    bool operator==(WorkflowRuntimeProgressEvent const&) const = default;
};

// Every worker field unchanged, plus the id of the workflow definition that runs (not the engine id).
WorkflowRuntimeProgressEvent make_runtime_progress_event(
    WorkerWorkflowProgressResponse progress, std::string workflow_id);

// One line of the batch stream. The variant's fields stand beside `type` in the same object.
struct WorkerBatchStreamEvent {
    // "item": the outcome of one prompt.
    struct Item {
        WorkerWhiskBatchItemResponse item;

        static constexpr std::string_view json_name = "WorkerBatchStreamEvent::Item";
        static constexpr auto json_fields() { return json::fields(json::required("item", &Item::item)); }
        bool operator==(Item const&) const = default;
    };
    // "progress": a progress report of the worker.
    struct Progress {
        WorkerWorkflowProgressResponse progress;

        static constexpr std::string_view json_name = "WorkerBatchStreamEvent::Progress";
        static constexpr auto json_fields() { return json::fields(json::required("progress", &Progress::progress)); }
        bool operator==(Progress const&) const = default;
    };
    // "complete": the batch is finished and `result` is its result.
    struct Complete {
        WorkerWhiskBatchRunResponse result;

        static constexpr std::string_view json_name = "WorkerBatchStreamEvent::Complete";
        static constexpr auto json_fields() { return json::fields(json::required("result", &Complete::result)); }
        bool operator==(Complete const&) const = default;
    };
    // "error": the worker reports an error with a numeric status code.
    struct Error {
        std::string detail;
        std::uint16_t status_code = 0;

        static constexpr std::string_view json_name = "WorkerBatchStreamEvent::Error";
        static constexpr auto json_fields()
        {
            return json::fields(
                json::required("detail", &Error::detail), json::required("status_code", &Error::status_code));
        }
        bool operator==(Error const&) const = default;
    };

    std::variant<Item, Progress, Complete, Error> value;

    bool operator==(WorkerBatchStreamEvent const&) const = default;
};

// Reads one trimmed, non-empty line of the stream. Any problem rejects the whole line with the reader's error:
// "missing field `type`", "unknown variant `{}`, expected one of `item`, `progress`, `complete`, `error`", a
// missing or repeated field of the variant, a value of the wrong kind, malformed JSON.
Result<WorkerBatchStreamEvent> read_worker_batch_stream_event(std::string_view line);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::WorkerWorkflowProgressResponse)
ZOLTA_JSON_DECLARE_RECORD(zolta::WorkflowRuntimeProgressEvent)
