/*
 * Describes the task queue's routes for the OpenAPI document. The schema functions build the trees
 * that add_queue_section registers by name, and the operations refer to them by the same names, as
 * does QueueTaskRecord for its log entries and QueueSnapshot for its items. Three routes that
 * differ only in their texts come from a constant table walked by a loop, while the others are
 * written out one by one. Everything built is handed to the caller's DocumentParts.
 */
#include "api_doc/openapi_sections.h"

namespace zolta::api_doc {

namespace {

constexpr std::string_view QUEUE_TAG = "Queue";

// Used through a reference in the logs member of QueueTaskRecord, so its registered name has to
// match the one written there.
Schema queue_task_log_entry_schema()
{
    return Schema::object({
        { "timestamp", Schema::integer() },
        { "level", Schema::string() },
        { "stage", Schema::string() },
        { "detail", Schema::string() },
    });
}

// The status values are a closed list, and a new state must be added to it to be documented. The
// two times startedAt and finishedAt are nullable, unlike createdAt and updatedAt. The result
// starts from Schema::any, so it has no type and comes out as just {"nullable": true}.
Schema queue_task_record_schema()
{
    return Schema::object({
        { "id", Schema::string() },
        { "workflowId", Schema::string() },
        { "workflowName", Schema::string() },
        { "inputText", Schema::string() },
        { "status",
            Schema::string().enum_values(
                { "queued", "pending", "waiting", "running", "completed", "error", "stopped" }) },
        { "createdAt", Schema::integer() },
        { "updatedAt", Schema::integer() },
        { "startedAt", Schema::integer().nullable() },
        { "finishedAt", Schema::integer().nullable() },
        { "profileIds", Schema::array(Schema::string()) },
        { "profileNames", Schema::array(Schema::string()) },
        { "styleHint", Schema::string().nullable() },
        { "saveDir", Schema::string().nullable() },
        { "detail", Schema::string().nullable() },
        { "error", Schema::string().nullable() },
        { "result", Schema::any().nullable() },
        { "logs", Schema::array(Schema::ref("QueueTaskLogEntry")) },
    });
}

// Serves as the body for both creating and updating a task, so an update must also carry
// workflowId and inputText. Note the difference between the two profile members: profileId may be
// null, while profileIds may be left out but, when present, has to be an array.
Schema save_queue_task_request_schema()
{
    return Schema::object({
                              { "workflowId", Schema::string() },
                              { "inputText", Schema::string() },
                              { "profileId", Schema::string().nullable() },
                              { "profileIds", Schema::array(Schema::string()) },
                              { "styleHint", Schema::string().nullable() },
                              { "saveDir", Schema::string().nullable() },
                              { "referenceImagePath", Schema::string().nullable() },
                          })
        .required({ "workflowId", "inputText" });
}

// The snapshot names at most one running task, with null standing for none, while the open
// browsers are a list that can be empty.
Schema queue_snapshot_schema()
{
    return Schema::object({
        { "items", Schema::array(Schema::ref("QueueTaskRecord")) },
        { "runningTaskId", Schema::string().nullable() },
        { "openBrowserProfileIds", Schema::array(Schema::string()) },
    });
}

// Hands back a temporary so that parameters, bodies and responses can be chained straight onto it.
Operation queue_operation(std::string_view summary, std::string_view operation_id)
{
    return Operation(summary, operation_id, QUEUE_TAG);
}

// The task routes that act on one task and answer with nothing the document describes.
struct TaskActionRoute {
    // Must contain {id}, because the loop that reads the table declares a path parameter of that
    // name for each row.
    std::string_view path;
    std::string_view summary;
    // OpenAPI wants this to be unique among all operations of the document, not just within this
    // table.
    std::string_view operation_id;
};

// A route belongs here only if it is a POST with no request body and a bare 200 answer; anything
// more needs an add_operation call of its own. The views point at string literals, which live as
// long as the program.
constexpr TaskActionRoute TASK_ACTION_ROUTES[] = {
    { "/api/v1/queue/tasks/{id}/stop", "Stop queue task", "stopQueueTask" },
    { "/api/v1/queue/tasks/{id}/retry", "Retry queue task", "retryQueueTask" },
    { "/api/v1/queue/tasks/{id}/retry-failed", "Retry only failed items in task", "retryFailedQueueTask" },
};

}

void add_queue_section(DocumentParts& parts)
{
    parts.add_schema("QueueTaskLogEntry", queue_task_log_entry_schema());
    parts.add_schema("QueueTaskRecord", queue_task_record_schema());
    parts.add_schema("SaveQueueTaskRequest", save_queue_task_request_schema());
    parts.add_schema("QueueSnapshot", queue_snapshot_schema());

    // The snapshot is one object that wraps its items, whereas the task list below is a bare array
    // of records.
    parts.add_operation("/api/v1/queue/snapshot", "get",
        queue_operation("Queue snapshot", "getQueueSnapshot")
            .response("200", Response("OK").content(Schema::ref("QueueSnapshot"))));

    parts.add_operation("/api/v1/queue/tasks", "get",
        queue_operation("List queue tasks", "listQueueTasks")
            .response("200", Response("OK").content(Schema::array(Schema::ref("QueueTaskRecord")))));
    parts.add_operation("/api/v1/queue/tasks", "post",
        queue_operation("Create queue task", "createQueueTask")
            .request_body(RequestBody(Schema::ref("SaveQueueTaskRequest")).required())
            .response("200", Response("Created").content(Schema::ref("QueueTaskRecord"))));

    parts.add_operation("/api/v1/queue/tasks/{id}", "get",
        queue_operation("Get queue task", "getQueueTask")
            .parameter(Parameter::path("id"))
            .response("200", Response("OK").content(Schema::ref("QueueTaskRecord")))
            .response("404", Response("Not found")));
    // Shares its path with the "get" above and the "delete" below; the three are told apart by the
    // method. The 200 answer has no content, so clients are not promised the updated record.
    parts.add_operation("/api/v1/queue/tasks/{id}", "put",
        queue_operation("Update queue task", "updateQueueTask")
            .parameter(Parameter::path("id"))
            .request_body(RequestBody(Schema::ref("SaveQueueTaskRequest")).required())
            .response("200", Response("Updated")));
    parts.add_operation("/api/v1/queue/tasks/{id}", "delete",
        queue_operation("Delete queue task", "deleteQueueTask")
            .parameter(Parameter::path("id"))
            .response("200", Response("OK")));

    // The two required calls do different work: the inner one, with a list, makes newIndex
    // mandatory within the object, and the outer one makes the body itself mandatory. A body such
    // as {"newIndex": 0} fits.
    parts.add_operation("/api/v1/queue/tasks/{id}/reorder", "post",
        queue_operation("Reorder queue task", "reorderQueueTask")
            .parameter(Parameter::path("id"))
            .request_body(
                RequestBody(Schema::object({ { "newIndex", Schema::integer() } }).required({ "newIndex" })).required())
            .response("200", Response("Updated order")));

    // The first row, for example, becomes a "post" on /api/v1/queue/tasks/{id}/stop with the
    // operation id stopQueueTask, the path parameter id and a 200 answer described as "OK".
    for (auto const& route : TASK_ACTION_ROUTES) {
        parts.add_operation(route.path, "post",
            queue_operation(route.summary, route.operation_id)
                .parameter(Parameter::path("id"))
                .response("200", Response("OK")));
    }
}

}
