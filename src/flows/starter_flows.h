#pragma once

// The starter flows: the flows shipped in the built-in flows folder beside the worker, which start-up copies
// into the user's flows folder where they are missing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace zolta {
class WorkerState;
}

namespace zolta::flows {

// One flow id per line; lines are trimmed, and empty lines and lines beginning with "#" are skipped. The
// worker's packaging copies exactly these files into the built-in flows folder.
inline constexpr std::string_view STARTER_FLOW_LIST = "demo-tim-google\n"
                                                      "chatgpt-ask\n"
                                                      "chatgpt-image-v2\n"
                                                      "dola-ask\n"
                                                      "gemini-ask\n";

// True when the id equals a line of the starter-flow list, byte for byte.
bool is_starter_flow(std::string_view id);

// The folder "flows" beside the worker entry found at start, when that is an existing folder; resolved anew on
// every call.
std::optional<std::filesystem::path> resolve_bundled_flows_dir(WorkerState const& state);
std::optional<std::filesystem::path> bundled_flows_dir_for(std::optional<std::filesystem::path> const& worker_entry);

// Receives one line for standard error.
using ErrorLine = std::function<void(std::string_view line)>;

// Copies every starter flow of the built-in folder into the user flows folder where nothing of that name
// exists yet, so a flow the user edited or replaced is never overwritten and a deleted one comes back. Nothing
// is copied when the two folders are the same; a folder that cannot be listed is skipped silently, and a copy
// that fails is reported as "[flows] cannot seed {name} into user flows dir: {error}" before the next.
void seed_starter_flows_between(std::filesystem::path const& bundled_dir, std::filesystem::path const& user_dir,
    ErrorLine const& error_line);

// The same from the state's built-in folder into its user flows folder, reporting on standard error.
void seed_starter_flows(WorkerState const& state);

}
