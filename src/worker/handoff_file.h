#pragma once

// The runtime handoff file ~/.zolta/runtime.json: while the agent link is on, it tells the agent tool where
// the worker listens and which token to send. It holds the worker token, so it is private to the user.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zolta {

// `{home}/.zolta/runtime.json`, where the home folder is HOME, else USERPROFILE. A variable that is unset,
// empty or not valid UTF-8 counts as unset; with neither there is no path. Computed anew at each call.
std::optional<std::filesystem::path> runtime_handoff_path();

// The file's content: a pretty JSON object of "worker_url" ("http://{host}:{port}"), "worker_token" and "pid"
// (this process's id), in that order, with a final line feed.
std::string runtime_handoff_text(std::string_view host, std::uint16_t port, std::string_view token, long pid);

// Replaces the file atomically with a 0600 file in a 0700 folder. Without a home folder there is nothing to
// write and the call succeeds. On failure an earlier file keeps its content.
Result<void> write_runtime_handoff(std::string_view host, std::uint16_t port, std::string_view token);

// Deletes the file. A missing file, or no home folder, counts as success.
Result<void> clear_runtime_handoff();

}
