/*
 * Converts worker replies into the web UI's records and instantiates the JSON codec for all run
 * records. The converters take their arguments by value and move the strings and logs across, so a
 * caller that moves its reply in avoids copying large previews.
 */
#include "worker/run_records.h"

#include "json/record_codec.h"

namespace zolta {

WhiskRunResponse make_whisk_run_response(WorkerWhiskRunResponse reply, std::string workflow_id)
{
    // Designated initialisers must follow the declaration order of WhiskRunResponse, so reordering
    // its fields means reordering these too.
    return {
        .task_id = std::move(reply.task_id),
        .status = std::move(reply.status),
        .workflow_id = std::move(workflow_id),
        .prompt = std::move(reply.prompt),
        .image_path = std::move(reply.image_path),
        .preview_data_url = std::move(reply.preview_data_url),
        .logs = std::move(reply.logs),
        .error = std::move(reply.error),
    };
}

WhiskBatchItemResponse make_whisk_batch_item(WorkerWhiskBatchItemResponse item, std::string workflow_id)
{
    // The index is passed on as the worker numbered it, with no renumbering.
    return {
        .index = item.index,
        .task_id = std::move(item.task_id),
        .status = std::move(item.status),
        .workflow_id = std::move(workflow_id),
        .prompt = std::move(item.prompt),
        .image_path = std::move(item.image_path),
        .preview_data_url = std::move(item.preview_data_url),
        .logs = std::move(item.logs),
        .error = std::move(item.error),
    };
}

WhiskBatchRunResponse make_whisk_batch_run_response(WorkerWhiskBatchRunResponse reply, std::string workflow_id)
{
    // The id is copied here, not moved, because the loop below still needs it for each item.
    WhiskBatchRunResponse response { .batch_id = std::move(reply.batch_id), .workflow_id = workflow_id, .results = {} };
    response.results.reserve(reply.results.size());
    for (auto& item : reply.results)
        response.results.push_back(make_whisk_batch_item(std::move(item), workflow_id));
    return response;
}

}

// The same twelve records, in the same order, as the declarations at the end of the header; a new
// record needs a line in both lists.
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WhiskRunRequest)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WhiskBatchRunRequest)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::MultiProfileBatchRunRequest)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::ExecuteWorkflowPayload)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::ExecuteWorkflowBatchPayload)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::ExecuteWorkflowMultiProfilePayload)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WorkerWhiskRunResponse)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WorkerWhiskBatchItemResponse)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WorkerWhiskBatchRunResponse)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WhiskRunResponse)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WhiskBatchItemResponse)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WhiskBatchRunResponse)
