#pragma once

// Finding the worker program, the agent tool and the browser resource folder among the application's files,
// and filling the writable browser cache from that folder.

#include <filesystem>
#include <optional>

#include "core/result.h"
#include "state/app_paths.h"

namespace zolta::helpers {

// The worker program (or a worker script ending in .py): QUORVEX_WORKER_ENTRY when it names an existing path,
// then worker-bin/ among the resources, then the executable's own folder. Whether the entry can be run is not
// tested here; starting it tells.
Result<std::filesystem::path> resolve_worker_entry(AppPaths const& paths);

// The agent tool: mcp-bin/ among the resources, then the executable's own folder.
std::optional<std::filesystem::path> resolve_mcp_entry(AppPaths const& paths);

// The resource folder "cloak-bin", only when it is a folder.
std::optional<std::filesystem::path> resolve_cloak_bin_dir(AppPaths const& paths);

// The browser cache folder named by QUORVEX_CLOAK_CACHE_DIR, trimmed of white space at both ends; nothing when
// the variable is unset or blank. It only redirects the worker: the application's own copy of the browser
// files still goes to the default cache folder.
std::optional<std::filesystem::path> configured_cloak_cache_dir();

// Copies the browser files into `target` unless it already holds something: a non-empty cache counts as
// filled and is never refreshed.
Result<void> ensure_cloak_cache_populated(std::filesystem::path const& source, std::filesystem::path const& target);

// Copies a folder tree, following links (a link to a folder becomes a real folder, a link to a file a plain
// copy). The first failure ends the copy; what was copied before it stays.
Result<void> copy_dir_recursive(std::filesystem::path const& source, std::filesystem::path const& target);

}
