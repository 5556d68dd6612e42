/*
 * Turns a stream line into a typed event in two steps: the line is parsed as JSON and its tag
 * picks the variant, then that variant's record reader takes its fields from the same object. A
 * progress report can afterwards be recast, with a workflow id added, for the web UI.
 */
#include "worker/batch_events.h"

#include "json/record_codec.h"
#include "worker/worker_lines.h"

namespace zolta {

namespace {

constexpr std::string_view EVENT_EXPECTED = "internally tagged enum WorkerBatchStreamEvent";
// Keep this list in step with the name tests in read_worker_batch_stream_event.
constexpr std::string_view EVENT_TAGS = "one of `item`, `progress`, `complete`, `error`";

template<typename Variant>
Result<WorkerBatchStreamEvent> read_variant(nlohmann::json const& object)
{
    // The tag is one more member of the object; the variant's reader skips it like any key it does not name.
    auto variant = TRY(json::read_record<Variant>(object));
    return WorkerBatchStreamEvent { std::move(variant) };
}

}

WorkflowRuntimeProgressEvent make_runtime_progress_event(
    WorkerWorkflowProgressResponse progress, std::string workflow_id)
{
    // Designated initializers must follow the order of declaration, so workflow_id comes before
    // profile_dir.
    return {
        .stage = std::move(progress.stage),
        .detail = std::move(progress.detail),
        .status = std::move(progress.status),
        .index = progress.index,
        .prompt = std::move(progress.prompt),
        .workflow_id = std::move(workflow_id),
        .profile_dir = std::move(progress.profile_dir),
    };
}

Result<WorkerBatchStreamEvent> read_worker_batch_stream_event(std::string_view line)
{
    // With repeated keys refused, a line with two type members fails here instead of one of them
    // silently choosing the variant.
    auto value = TRY(parse_worker_json(line, json::DuplicateKeys::Refuse));
    if (!value.is_object())
        return fail(json::invalid_type(value, EVENT_EXPECTED));

    auto tag = value.find("type");
    if (tag == value.end())
        return fail(json::missing_field("type"));
    if (!tag->is_string())
        return fail(json::invalid_type(*tag, "variant identifier"));

    // Refers into value, which must stay alive and unchanged until the variant is read.
    auto const& name = tag->get_ref<std::string const&>();
    if (name == "item")
        return read_variant<WorkerBatchStreamEvent::Item>(value);
    if (name == "progress")
        return read_variant<WorkerBatchStreamEvent::Progress>(value);
    if (name == "complete")
        return read_variant<WorkerBatchStreamEvent::Complete>(value);
    if (name == "error")
        return read_variant<WorkerBatchStreamEvent::Error>(value);
    return fail("unknown variant `{}`, expected {}", name, EVENT_TAGS);
}

}

// The nested variant records have no line here; read_variant uses their reader within this file.
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WorkerWorkflowProgressResponse)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WorkflowRuntimeProgressEvent)
