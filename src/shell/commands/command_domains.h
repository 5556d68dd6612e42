#pragma once

#include "shell/command_dispatcher.h"

namespace zolta::shell {

// Every built domain's handlers. A domain that gets built adds its binder here and one line to
// bind_all_commands; its commands already sit in the command table.
void bind_all_commands(CommandBindings& bindings);

// Policy consent, folder grants, the output folder and the media library.
void bind_state_commands(CommandBindings& bindings);
// Platform information, start at login, prompt files and showing folders.
void bind_shell_commands(CommandBindings& bindings);
// The worker's status and address, and the agent tool's link.
void bind_worker_commands(CommandBindings& bindings);
// Flow runs from the canvas with their control signals, and the image-generation workflow runs.
void bind_run_commands(CommandBindings& bindings);
// Flow files with their import, export and duplication, the worker's flow checks, and the image-generation
// workflow list.
void bind_flow_commands(CommandBindings& bindings);
// Profiles, the active profile, the profile folders and the headless settings.
void bind_profile_commands(CommandBindings& bindings);
// Flow trust: approvals, review codes and the sensitive-page guard.
void bind_trust_commands(CommandBindings& bindings);
// The saved proxies.
void bind_proxy_commands(CommandBindings& bindings);
// Profile browsers opened through the worker, locally or through outside browser managers.
void bind_browser_commands(CommandBindings& bindings);
// Extension previews and the extensions installed per profile.
void bind_extension_commands(CommandBindings& bindings);
// Sign-in by e-mail and through Google, sign-out and the account profile.
void bind_account_commands(CommandBindings& bindings);

// The sign-in completion task that the deep-link listener starts for a callback link matching a pending
// sign-in: it ends with "zolta-login-complete" or "zolta-login-error".
void complete_login_from_link(AppHandle& app, std::string const& link);

}
