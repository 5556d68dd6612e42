#include "shell/commands/command_domains.h"

#include "worker/agent_tool.h"
#include "worker/worker_commands.h"

namespace zolta::shell {

using nlohmann::ordered_json;

void bind_worker_commands(CommandBindings& bindings)
{
    bindings.bind("worker_status", [](CommandCall const& call) { return worker_status(call.state()); });
    bindings.bind("force_restart_worker", [](CommandCall const& call) { return force_restart_worker(call.state()); });
    bindings.bind("get_worker_base_url", [](CommandCall const& call) { return get_worker_base_url(call.state()); });
    bindings.bind("get_worker_token", [](CommandCall const& call) { return get_worker_token(call.state()); });

    bindings.bind("get_mcp_enabled",
        [](CommandCall const& call) -> CommandResult { return ordered_json(TRY(get_mcp_enabled(call.state()))); });
    bindings.bind("set_mcp_enabled", [](CommandCall const& call) -> CommandResult {
        auto enabled = TRY(call.args().boolean("enabled"));
        return ordered_json(TRY(set_mcp_enabled(call.state(), enabled)));
    });
    // The agent tool's answers are generic JSON values, passed on with their members in ascending key order.
    bindings.bind("mcp_agent_status",
        [](CommandCall const& call) -> CommandResult { return ordered_json(TRY(mcp_agent_status(call.state()))); });
    bindings.bind("mcp_agent_setup", [](CommandCall const& call) -> CommandResult {
        auto agent = TRY(call.args().text("agent"));
        return ordered_json(TRY(mcp_agent_setup(call.state(), agent)));
    });
    bindings.bind("mcp_agent_remove", [](CommandCall const& call) -> CommandResult {
        auto agent = TRY(call.args().text("agent"));
        return ordered_json(TRY(mcp_agent_remove(call.state(), agent)));
    });
    bindings.bind("mcp_agent_last_seen", [](CommandCall const& call) -> CommandResult {
        return ordered_json(TRY(mcp_agent_last_seen(call.state())));
    });
    // Every page of the interface receives an outside agent's request; the page that claims it first carries it
    // out and the others leave it. Answers whether the caller was first.
    bindings.bind("claim_agent_request", [](CommandCall const& call) -> CommandResult {
        auto request_id = TRY(call.args().text("requestId"));
        auto claims = TRY(call.state().agent_request_claims().lock());
        return ordered_json(claims->claim(request_id) == AgentRequestClaim::First);
    });
}

}
