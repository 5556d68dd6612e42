#pragma once

// What a streamed batch run makes of each event line of the worker: the payload of the UI event
// "image-batch-progress" and the entry for the owning queue task's log.

#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"
#include "worker/batch_events.h"
#include "worker/queue_log_sink.h"
#include "worker/run_records.h"

namespace zolta {

inline constexpr std::string_view IMAGE_BATCH_PROGRESS_EVENT = "image-batch-progress";

// The payload of "image-batch-progress". All six keys are always written; those that do not belong to the
// event's kind are null.
struct BatchProgressEvent {
    // "item", "progress", "complete" or "error".
    std::string event;
    std::optional<WhiskBatchItemResponse> item;
    std::optional<WorkflowRuntimeProgressEvent> progress;
    // Set for "complete" only.
    std::optional<std::string> batch_id;
    std::optional<std::string> workflow_id;
    // The worker's message, for "error" only.
    std::optional<std::string> detail;

    static constexpr std::string_view json_name = "BatchProgressEvent";
    static constexpr auto json_fields()
    {
        using R = BatchProgressEvent;
        return json::fields(json::required("event", &R::event),
            json::optional("item", &R::item),
            json::optional("progress", &R::progress),
            json::optional("batchId", &R::batch_id),
            json::optional("workflowId", &R::workflow_id),
            json::optional("detail", &R::detail));
    }
    bool operator==(BatchProgressEvent const&) const = default;
};

// The texts in which the two streamed runs differ. Each is a format with the placeholders its name implies.
struct StreamedBatchTexts {
    // "{}": the HTTP client's error text.
    std::string_view call_failed;
    // "{}": the worker's reply text, or "Unknown worker error".
    std::string_view worker_refused;
    // "{}": the HTTP client's error text.
    std::string_view read_failed;
    // "{}": the event reader's error text.
    std::string_view invalid_event;
    // "({})": the worker's status code, "{}": its detail. Both the queue-log message and the run's error.
    std::string_view worker_error_event;
    std::string_view ended_without_completion;
};

extern StreamedBatchTexts const LIVE_BATCH_TEXTS;
extern StreamedBatchTexts const MULTI_PROFILE_BATCH_TEXTS;

inline constexpr std::string_view WORKFLOW_STOPPED_MESSAGE = "Workflow stopped by user.";
inline constexpr std::string_view UNKNOWN_WORKER_ERROR = "Unknown worker error";

// One event line, described for the log, the web UI and the run.
struct BatchStreamEventReport {
    QueueLogEntry log;
    BatchProgressEvent payload;
    // The run's error when the UI event cannot be delivered; "{}" is the shell's error text.
    std::string_view emit_failure;
    // The completion result carried by a "complete" event, in the web UI's form.
    std::optional<WhiskBatchRunResponse> completion;
    // The run's error for an "error" event, which ends the run at once.
    std::optional<std::string> run_error;
};

// `workflow_id` is the id of the definition that runs (not the engine).
BatchStreamEventReport describe_batch_stream_event(WorkerBatchStreamEvent event, std::string const& workflow_id,
    StreamedBatchTexts const& texts);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::BatchProgressEvent)
