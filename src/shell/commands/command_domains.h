#pragma once

#include "shell/command_dispatcher.h"

namespace zolta {
struct QueueEventTarget;
}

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
// The flow store: catalog and details with their caches, installs, updates, backups and edit restores.
void bind_store_commands(CommandBindings& bindings);
// The task queue: its snapshot, tasks added, edited, moved, stopped, retried and deleted.
void bind_queue_commands(CommandBindings& bindings);
// Where a command's queue events go: the call's central state and the interface's windows. Valid while the
// command runs.
QueueEventTarget queue_event_target(CommandCall const& call);
// The API screen: the local REST API's switch, key, public URL and status, and the gateway's settings.
void bind_rest_api_commands(CommandBindings& bindings);

// The sign-in completion task that the deep-link listener starts for a callback link matching a pending
// sign-in: it ends with "zolta-login-complete" or "zolta-login-error".
void complete_login_from_link(AppHandle& app, std::string const& link);

}
