/*
 * Registers the handlers for flow files, for moving flows in and out, and for the separate list of
 * workflows. The flow file handlers find their files through the folders that flow_folders_of
 * takes from the central state, while imports, duplicates, the worker's checks and the workflow
 * list get the state itself. Arguments are read before the work starts, so a bad one ends the
 * handler with nothing done. Flow documents keep their member order when they are loaded and
 * saved, and are put in key order only for the worker.
 */
#include "shell/commands/command_domains.h"

#include "flows/flow_files.h"
#include "flows/flow_transfer.h"
#include "flows/workflow_commands.h"
#include "json/strict_json.h"
#include "state/worker_state.h"
#include "state/workflow_records.h"

namespace zolta::shell {

using nlohmann::ordered_json;

namespace {

// The folders are worked out again on every call, so these handlers hold no path that could go
// stale when the state changes.
void bind_flow_file_commands(CommandBindings& bindings)
{
    // The answer is the list alone. A trust file that cannot be read is told to the page by get_flow_trust, which
    // it reads with the list.
    bindings.bind("list_flow_files", [](CommandCall const& call) -> CommandResult {
        // TRY unwraps the whole listing before the list is taken out of it, so a listing that
        // fails is answered as an error and not as an empty list.
        return to_reply(TRY(flows::list_flow_files(flows::flow_folders_of(call.state()))).flows);
    });
    // A flow document is answered with its members in the file's order, as text shared with the other readers
    // of the same flow at the same time.
    bindings.bind("load_flow_file", [](CommandCall const& call) -> CommandResult {
        auto flow_id = TRY(call.args().text("flowId"));
        return platform::SharedJsonText(TRY(flows::load_flow_file(flows::flow_folders_of(call.state()), flow_id)));
    });
    bindings.bind("save_flow_file", [](CommandCall const& call) -> CommandResult {
        // The document goes to the save as it was read, without the to_sorted_json step that
        // validate_workflow applies, so this handler does not change the order of its members.
        auto document = TRY(call.args().json_value("flowJson"));
        return ordered_json(TRY(flows::save_flow_file(flows::flow_folders_of(call.state()), document)));
    });
    bindings.bind("save_flow_meta", [](CommandCall const& call) -> CommandResult {
        auto flow_id = TRY(call.args().text("flowId"));
        // The initialisers run in the order they are written, so the first argument that cannot be
        // read ends the handler before save_flow_meta is called and no part of the update is
        // saved.
        flows::FlowMetaUpdate update {
            .title = TRY(call.args().optional_text("title")),
            .description = TRY(call.args().optional_text("description")),
            .tags = TRY(call.args().text_list("tags")),
            .cover_image = TRY(call.args().optional_text("coverImage")),
        };
        TRY(flows::save_flow_meta(flows::flow_folders_of(call.state()), flow_id, update));
        // The save has no value to give back, so success is answered with null.
        return ordered_json(nullptr);
    });
    bindings.bind("delete_flow_file", [](CommandCall const& call) -> CommandResult {
        auto flow_id = TRY(call.args().text("flowId"));
        return to_reply(TRY(flows::delete_flow_file(flows::flow_folders_of(call.state()), flow_id)));
    });
}

void bind_flow_transfer_commands(CommandBindings& bindings)
{
    bindings.bind("import_flow_file", [](CommandCall const& call) -> CommandResult {
        auto path = TRY(call.args().path("path"));
        return to_reply(TRY(flows::import_flow_file(call.state(), path)));
    });
    bindings.bind("export_flow_file", [](CommandCall const& call) -> CommandResult {
        auto flow_id = TRY(call.args().text("flowId"));
        // Both arguments are read before the export is called, so an unusable path cannot leave
        // one half done.
        auto path = TRY(call.args().path("path"));
        return ordered_json(TRY(flows::export_flow_file(flows::flow_folders_of(call.state()), flow_id, path)));
    });
    bindings.bind("duplicate_flow_file", [](CommandCall const& call) -> CommandResult {
        auto flow_id = TRY(call.args().text("flowId"));
        return ordered_json(TRY(flows::duplicate_flow_inner(call.state(), flow_id)));
    });
    // The worker's replies are passed on as it sent them, members in ascending key order.
    bindings.bind("validate_workflow", [](CommandCall const& call) -> CommandResult {
        // The worker gets the generic form with sorted keys: a document {"b":1,"a":2} is sent as
        // {"a":2,"b":1}. The reply's conversion back to ordered_json keeps the order it finds and
        // does not restore the document's.
        auto document = json::to_sorted_json(TRY(call.args().json_value("flowJson")));
        return json::to_ordered_json(TRY(flows::validate_workflow(call.state(), std::move(document))));
    });
    bindings.bind("list_node_types", [](CommandCall const& call) -> CommandResult {
        return json::to_ordered_json(TRY(flows::list_node_types(call.state())));
    });
}

// These commands work on workflow records and not on flow files, so they take an id where the
// handlers above take a flowId. The list is read straight from the state, and the changes go
// through the flows functions.
void bind_workflow_list_commands(CommandBindings& bindings)
{
    bindings.bind("list_workflows",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(call.state().list_workflows())); });
    bindings.bind("save_workflow", [](CommandCall const& call) -> CommandResult {
        auto request = TRY(call.args().record<SaveWorkflowRequest>("request"));
        return to_reply(TRY(flows::save_workflow_internal(request, call.state())));
    });
    bindings.bind("delete_workflow", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        return ordered_json(TRY(flows::delete_workflow(call.state(), id)));
    });
    bindings.bind("import_workflow", [](CommandCall const& call) -> CommandResult {
        auto path = TRY(call.args().path("path"));
        return to_reply(TRY(flows::import_workflow(call.state(), path)));
    });
    bindings.bind("export_workflow", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        auto path = TRY(call.args().path("path"));
        return ordered_json(TRY(flows::export_workflow(call.state(), id, path)));
    });
}

}

// The groups share one CommandBindings, so a new handler goes into the group that fits and needs
// no change here.
void bind_flow_commands(CommandBindings& bindings)
{
    bind_flow_file_commands(bindings);
    bind_flow_transfer_commands(bindings);
    bind_workflow_list_commands(bindings);
}

}
