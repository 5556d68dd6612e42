#include "shell/commands/command_domains.h"

#include "state/worker_state.h"
#include "state/workflow_records.h"

namespace zolta::shell {

using nlohmann::ordered_json;

void bind_flow_commands(CommandBindings& bindings)
{
    bindings.bind("list_workflows",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(call.state().list_workflows())); });
}

}
