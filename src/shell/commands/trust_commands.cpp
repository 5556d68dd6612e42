/*
 * Binds the commands that read and change the trust of flows and the guard for sensitive pages. A
 * handler reads its named arguments and calls one flow_trust function with the application state,
 * so the rules of approval live there and not here. A flow can be approved directly with an
 * expected hash, or in two steps: a code is issued for a flow and hash, then handed back with the
 * flow's id.
 */
#include "shell/commands/command_domains.h"

#include "flows/flow_trust.h"
#include "flows/review_codes.h"
#include "flows/sensitive_page_guard.h"
#include "state/sensitive_page_records.h"
#include "state/worker_state.h"

namespace zolta::shell {

using nlohmann::ordered_json;

void bind_trust_commands(CommandBindings& bindings)
{
    bindings.bind("get_flow_trust", [](CommandCall const& call) -> CommandResult {
        // The ids come out in ascending byte order, each view with its keys in declared order.
        auto answer = ordered_json::object();
        // ordered_json keeps members in insertion order, so the order of this loop reaches the
        // page unchanged. With no entries the reply is {} and not null.
        for (auto const& [flow_id, view] : TRY(flow_trust::get_flow_trust(call.state())))
            answer[flow_id] = to_reply(view);
        return answer;
    });
    bindings.bind("approve_flow", [](CommandCall const& call) -> CommandResult {
        auto flow_id = TRY(call.args().text("flowId"));
        // Required along with the id: if either cannot be read, no approval is attempted.
        auto expected_hash = TRY(call.args().text("expectedHash"));
        return to_reply(TRY(flow_trust::approve_flow(call.state(), flow_id, expected_hash)));
    });
    bindings.bind("note_flow_saved_by_agent", [](CommandCall const& call) -> CommandResult {
        auto flow_id = TRY(call.args().text("flowId"));
        auto overwrite = TRY(call.args().boolean("overwrite"));
        return ordered_json(TRY(flow_trust::note_flow_saved_by_agent(call.state(), flow_id, overwrite)));
    });

    bindings.bind("issue_flow_review_code", [](CommandCall const& call) -> CommandResult {
        auto flow_id = TRY(call.args().text("flowId"));
        // The hash is named here, when the code is issued; approve_flow_with_code takes just the
        // id and the code.
        auto expected_hash = TRY(call.args().text("expectedHash"));
        return ordered_json(TRY(flow_trust::issue_flow_review_code(call.state(), flow_id, expected_hash)));
    });
    bindings.bind("approve_flow_with_code", [](CommandCall const& call) -> CommandResult {
        auto flow_id = TRY(call.args().text("flowId"));
        auto code = TRY(call.args().text("code"));
        return to_reply(TRY(flow_trust::approve_flow_with_code(call.state(), flow_id, code)));
    });
    bindings.bind("mark_flow_first_run_done", [](CommandCall const& call) -> CommandResult {
        auto flow_id = TRY(call.args().text("flowId"));
        TRY(flow_trust::mark_flow_first_run_done(call.state(), flow_id));
        return ordered_json(nullptr);
    });

    bindings.bind("get_sensitive_page_guard", [](CommandCall const& call) -> CommandResult {
        return to_reply(TRY(flow_trust::get_sensitive_page_guard(call.state())));
    });
    bindings.bind("set_sensitive_page_guard", [](CommandCall const& call) -> CommandResult {
        // The whole cfg is converted into a SensitivePageGuard before the setter runs, so one that
        // cannot be converted never reaches it. The reply is what the setter returns, not an echo
        // of cfg.
        auto cfg = TRY(call.args().record<SensitivePageGuard>("cfg"));
        return to_reply(TRY(flow_trust::set_sensitive_page_guard(call.state(), cfg)));
    });
    bindings.bind("add_sensitive_page_exception", [](CommandCall const& call) -> CommandResult {
        // flowId and pathPrefix may be absent and are then passed on as empty optionals; host is
        // required.
        auto flow_id = TRY(call.args().optional_text("flowId"));
        auto host = TRY(call.args().text("host"));
        auto path_prefix = TRY(call.args().optional_text("pathPrefix"));
        return to_reply(TRY(flow_trust::add_sensitive_page_exception(call.state(), flow_id, host, path_prefix)));
    });
}

}
