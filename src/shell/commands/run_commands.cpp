#include "shell/commands/command_domains.h"

#include "json/strict_json.h"
#include "worker/batch_runs.h"
#include "worker/flow_runs.h"
#include "worker/image_runs.h"

namespace zolta::shell {

using nlohmann::ordered_json;

namespace {

// The runs' events go to every window through the application handle, payloads in the order the run built
// them. The handle lives until the runtime has joined every run's thread, so a stream task may keep it.
RunEventEmitter app_emitter(AppHandle& app)
{
    return [&app](std::string const& event, ordered_json payload) -> Result<void> {
        app.emit(event, std::move(payload));
        return {};
    };
}

// A canvas run's event that opens a dialog on every page carries the key of its one answer.
RunEventEmitter run_emitter(AppHandle& app)
{
    return [&app](std::string const& event, ordered_json payload) -> Result<void> {
        if (event == RUNNER_EVENT)
            app.page_leases().offer_question(payload);
        app.emit(event, std::move(payload));
        return {};
    };
}

}

void bind_run_commands(CommandBindings& bindings)
{
    bindings.bind("run_workflow_json", [](CommandCall const& call) -> CommandResult {
        auto const& args = call.args();
        RunWorkflowJsonArgs run_args;
        // The worker takes the flow and its inputs in the generic form, members in ascending key order.
        run_args.flow_json = json::to_sorted_json(TRY(args.json_value("flowJson")));
        run_args.run_id = TRY(args.text("runId"));
        if (auto input_vars = TRY(args.optional_json_value("inputVars")))
            run_args.input_vars = json::to_sorted_json(std::move(*input_vars));
        run_args.profile_id = TRY(args.optional_text("profileId"));
        run_args.headless_override = TRY(args.optional_boolean("headlessOverride"));
        run_args.keep_tab = TRY(args.optional_boolean("keepTab"));
        auto& app = call.app();
        return ordered_json(TRY(run_workflow_json(call.state(), app.runtime(), run_emitter(app), std::move(run_args))));
    });
    bindings.bind("signal_workflow_run", [](CommandCall const& call) -> CommandResult {
        auto run_id = TRY(call.args().text("runId"));
        auto signal = TRY(call.args().text("signal"));
        return ordered_json(TRY(signal_workflow_run(call.state(), run_id, signal)));
    });
    bindings.bind("stop_workflow_run", [](CommandCall const& call) -> CommandResult {
        auto run_id = TRY(call.args().text("runId"));
        return ordered_json(TRY(stop_workflow_run(call.state(), run_id)));
    });

    bindings.bind("run_image_workflow", [](CommandCall const& call) -> CommandResult {
        auto request = TRY(call.args().record<WhiskRunRequest>("request"));
        return to_reply(TRY(run_image_workflow(call.state(), request)));
    });
    bindings.bind("run_image_workflow_batch", [](CommandCall const& call) -> CommandResult {
        auto request = TRY(call.args().record<WhiskBatchRunRequest>("request"));
        return to_reply(TRY(run_image_workflow_batch(call.state(), request)));
    });
    bindings.bind("run_image_workflow_batch_live", [](CommandCall const& call) -> CommandResult {
        auto request = TRY(call.args().record<WhiskBatchRunRequest>("request"));
        return to_reply(TRY(run_image_workflow_batch_live(call.state(), app_emitter(call.app()), request)));
    });
    bindings.bind("run_image_workflow_batch_multi_profile_live", [](CommandCall const& call) -> CommandResult {
        auto request = TRY(call.args().record<MultiProfileBatchRunRequest>("request"));
        return to_reply(
            TRY(run_image_workflow_batch_multi_profile_live(call.state(), app_emitter(call.app()), request)));
    });
}

}
