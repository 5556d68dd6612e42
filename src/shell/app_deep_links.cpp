/*
 * Supplies the deep-link callbacks used when no window exists, passing events and sign-in
 * completion on to the application handle.
 */
#include "shell/app_deep_links.h"

#include "shell/commands/command_domains.h"
#include "shell/pending_login_states.h"

namespace zolta::shell {

DeepLinkActions windowless_deep_link_actions(AppHandle& app, Runtime& runtime)
{
    return {
        .show_main_window = {},
        .emit = [&app](std::string event, nlohmann::ordered_json payload) { app.emit(std::move(event), std::move(payload)); },
        .consume_login_state = [](std::string const& link) { return auth::consume_login_state(link); },
        .start_login_completion =
            [&app, &runtime](std::string link) {
                // The task owns its copy of the link but only refers to app, which must therefore
                // outlive it.
                runtime.spawn([&app, link = std::move(link)] { complete_login_from_link(app, link); });
            },
        .write_error_line = {},
    };
}

}
