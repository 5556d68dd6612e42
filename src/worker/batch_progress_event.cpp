/*
 * Turns one parsed event of a streamed batch into a report for its consumers: a log entry, a UI
 * payload, the text to use if the UI event cannot be delivered, and, for two kinds, what the run
 * itself needs. StreamedBatchRun::handle_line asks for a report per readable line, logs it, emits
 * it, then stops on a run error or keeps a completion. The event is passed by value and moved
 * apart along the way, so each overload reads what it needs before giving the record away.
 */
#include "worker/batch_progress_event.h"

#include <fmt/format.h>

#include "json/record_codec.h"
#include "worker/image_runs.h"

namespace zolta {

// The views refer to string literals, so they stay valid for the whole program. The last text has
// no placeholder because the run returns it unformatted.
StreamedBatchTexts const LIVE_BATCH_TEXTS {
    .call_failed = "Failed to call worker live batch: {}",
    .worker_refused = "Worker live batch error: {}",
    .read_failed = "Failed to read live batch stream: {}",
    .invalid_event = "Invalid live batch event: {}",
    .worker_error_event = "Worker live batch error ({}): {}",
    .ended_without_completion = "Worker live batch stream ended without completion result",
};

StreamedBatchTexts const MULTI_PROFILE_BATCH_TEXTS {
    .call_failed = "Failed to call multi-profile worker: {}",
    .worker_refused = "Multi-profile worker error: {}",
    .read_failed = "Failed to read multi-profile stream: {}",
    .invalid_event = "Invalid multi-profile stream event: {}",
    .worker_error_event = "Multi-profile worker error ({}): {}",
    .ended_without_completion = "Multi-profile stream ended without completion result",
};

namespace {

// Prompts are counted from 1 for people; saturating keeps the last possible index from wrapping to 0.
std::uint64_t prompt_number(std::uint64_t index)
{
    return index == UINT64_MAX ? index : index + 1;
}

BatchStreamEventReport describe(WorkerBatchStreamEvent::Item&& event, std::string const& workflow_id,
    StreamedBatchTexts const&)
{
    auto const& item = event.item;
    bool const succeeded = helpers::is_success_status_text(item.status);
    // Built before the item is moved into the payload below. A failed item without error text
    // shows its status instead: index 2 with status "failed" gives "Prompt #3 failed: failed".
    std::string message = succeeded
        ? fmt::format("Prompt #{} completed.", prompt_number(item.index))
        : fmt::format("Prompt #{} failed: {}", prompt_number(item.index), item.error.value_or(item.status));
    BatchStreamEventReport report;
    report.log = { succeeded ? "info" : "warn", "item", std::move(message) };
    report.payload.event = "item";
    report.payload.item = make_whisk_batch_item(std::move(event.item), workflow_id);
    report.emit_failure = "Failed to emit batch progress event: {}";
    return report;
}

BatchStreamEventReport describe(WorkerBatchStreamEvent::Progress&& event, std::string const& workflow_id,
    StreamedBatchTexts const&)
{
    BatchStreamEventReport report;
    report.log = { "info", event.progress.stage, event.progress.detail };
    report.payload.event = "progress";
    report.payload.progress = make_runtime_progress_event(std::move(event.progress), workflow_id);
    report.emit_failure = "Failed to emit batch runtime progress event: {}";
    return report;
}

BatchStreamEventReport describe(WorkerBatchStreamEvent::Complete&& event, std::string const& workflow_id,
    StreamedBatchTexts const&)
{
    BatchStreamEventReport report;
    report.log = { "info", "worker_complete",
        fmt::format("Worker stream completed with {} result(s).", event.result.results.size()) };
    report.payload.event = "complete";
    // Copied, since the whole result is moved into the completion further down.
    report.payload.batch_id = event.result.batch_id;
    report.payload.workflow_id = workflow_id;
    report.emit_failure = "Failed to emit batch completion event: {}";
    report.completion = make_whisk_batch_run_response(std::move(event.result), workflow_id);
    return report;
}

BatchStreamEventReport describe(WorkerBatchStreamEvent::Error&& event, std::string const&,
    StreamedBatchTexts const& texts)
{
    // The format is chosen at run time, hence fmt::runtime, which gives up the compile-time check:
    // a text asking for more than these two arguments would throw. With the live texts, code 500
    // and detail "busy" give "Worker live batch error (500): busy".
    std::string message = fmt::format(fmt::runtime(texts.worker_error_event), event.status_code, event.detail);
    BatchStreamEventReport report;
    report.log = { "error", "worker_error", message };
    report.payload.event = "error";
    report.payload.detail = std::move(event.detail);
    report.emit_failure = "Failed to emit batch error event: {}";
    // Acted on only after logging and emitting, so a failed emit replaces this error as the run's
    // outcome.
    report.run_error = std::move(message);
    return report;
}

}

BatchStreamEventReport describe_batch_stream_event(WorkerBatchStreamEvent event, std::string const& workflow_id,
    StreamedBatchTexts const& texts)
{
    // Overload resolution on the held alternative picks the describe function, so an event kind
    // without a matching overload does not compile.
    return std::visit([&](auto&& variant) { return describe(std::move(variant), workflow_id, texts); },
        std::move(event.value));
}

}

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::BatchProgressEvent)
