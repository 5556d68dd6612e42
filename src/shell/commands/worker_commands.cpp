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
    // What one request asks of the pages is answered by the one page that holds its lease (page_lease_desk.h).
    bindings.bind("claim_page_lease", [](CommandCall const& call) -> CommandResult {
        auto key = TRY(call.args().text("key"));
        auto page = TRY(call.args().text("page"));
        return TRY(call.app().page_leases().claim(key, page));
    });
    bindings.bind("settle_page_lease", [](CommandCall const& call) -> CommandResult {
        auto key = TRY(call.args().text("key"));
        auto page = TRY(call.args().text("page"));
        auto status = TRY(call.args().text("status"));
        return TRY(call.app().page_leases().settle(key, page, status));
    });
    bindings.bind("list_page_leases", [](CommandCall const& call) -> CommandResult {
        auto page = TRY(call.args().text("page"));
        return TRY(call.app().page_leases().open_requests(page));
    });
    // Every page hears of the event a desktop notice is about; the page whose claim of its key comes first shows
    // it. Answers whether the caller was first.
    bindings.bind("claim_notice", [](CommandCall const& call) -> CommandResult {
        auto key = TRY(call.args().text("key"));
        auto claims = TRY(call.state().notice_claims().lock());
        return ordered_json(claims->claim(key) == NoticeClaim::First);
    });
}

}
