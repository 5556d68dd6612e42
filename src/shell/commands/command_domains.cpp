/*
 * Fills one CommandBindings by handing it to each domain's binder in turn. The binders return
 * nothing, so there is no failure to pass on from here.
 */
#include "shell/commands/command_domains.h"

namespace zolta::shell {

void bind_all_commands(CommandBindings& bindings)
{
    bind_state_commands(bindings);
    bind_shell_commands(bindings);
    bind_worker_commands(bindings);
    bind_run_commands(bindings);
    bind_flow_commands(bindings);
    bind_profile_commands(bindings);
    bind_account_commands(bindings);
    bind_trust_commands(bindings);
    bind_proxy_commands(bindings);
    bind_browser_commands(bindings);
    bind_extension_commands(bindings);
    bind_store_commands(bindings);
    bind_queue_commands(bindings);
    bind_rest_api_commands(bindings);
}

}
