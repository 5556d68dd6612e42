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
// The image-generation workflow list.
void bind_flow_commands(CommandBindings& bindings);
// The active profile, the folder settings and the global headless mode, as read.
void bind_profile_commands(CommandBindings& bindings);

}
