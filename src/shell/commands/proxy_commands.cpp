/*
 * Registers the handlers that list, create, update and delete the saved proxies. Creating and
 * updating gather their arguments into a request struct before the proxy function is called, so an
 * argument that cannot be read leaves the saved proxies as they were.
 */
#include "shell/commands/command_domains.h"

#include "profiles/proxies.h"
#include "state/worker_state.h"

namespace zolta::shell {

using nlohmann::ordered_json;

void bind_proxy_commands(CommandBindings& bindings)
{
    bindings.bind("list_proxies",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(list_proxies(call.state()))); });
    bindings.bind("create_proxy", [](CommandCall const& call) -> CommandResult {
        auto const& args = call.args();
        // Name, server and protocol must be given, while username, password and notes may be
        // missing and then stay empty optionals, so a proxy without a sign-in needs no placeholder
        // texts.
        CreateProxyRequest request {
            .name = TRY(args.text("name")),
            .server = TRY(args.text("server")),
            .protocol = TRY(args.text("protocol")),
            .username = TRY(args.optional_text("username")),
            .password = TRY(args.optional_text("password")),
            .notes = TRY(args.optional_text("notes")),
        };
        return to_reply(TRY(create_proxy(call.state(), request)));
    });
    bindings.bind("update_proxy", [](CommandCall const& call) -> CommandResult {
        auto const& args = call.args();
        // Only the id is required: a call with id and notes leaves the other five fields empty,
        // and update_proxy can tell those from fields set to an empty text.
        UpdateProxyRequest request {
            .id = TRY(args.text("id")),
            .name = TRY(args.optional_text("name")),
            .server = TRY(args.optional_text("server")),
            .username = TRY(args.optional_text("username")),
            .password = TRY(args.optional_text("password")),
            .protocol = TRY(args.optional_text("protocol")),
            .notes = TRY(args.optional_text("notes")),
        };
        return to_reply(TRY(update_proxy(call.state(), request)));
    });
    bindings.bind("delete_proxy", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        return ordered_json(TRY(delete_proxy(call.state(), id)));
    });
}

}
