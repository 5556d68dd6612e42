#pragma once

// The application's link to the agent tool (mcp-bin/zolta-mcp): the switch that turns the link on and off,
// the tool's command line for showing, setting up and removing its registration with an agent program, and
// the worker's record of when an agent last called it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace zolta {

class WorkerState;

// How long the agent tool may run before it is killed. Its commands run on the command thread, which must
// not be held for ever by a tool that never ends.
inline constexpr std::chrono::milliseconds AGENT_TOOL_TIME_LIMIT = std::chrono::minutes(2);

struct AgentToolOptions {
    std::chrono::milliseconds time_limit { AGENT_TOOL_TIME_LIMIT };
};

// What the search for the agent tool looks at.
struct AgentToolSearch {
    // The value of QUORVEX_MCP_BIN, when it is set to valid UTF-8.
    std::optional<std::string> mcp_bin_variable;
    // The location found at start (WorkerState::mcp_entry); taken as it is, not tested again.
    std::optional<std::filesystem::path> mcp_entry;
    std::optional<std::filesystem::path> working_dir;
    std::optional<std::filesystem::path> executable_path;

    // The values of this process.
    static AgentToolSearch for_current_process(WorkerState const& state);
};

// QUORVEX_MCP_BIN when it names an existing path, else the location found at start, else the first existing
// development checkout of the tool near the working folder or the executable.
std::optional<std::filesystem::path> find_agent_tool(AgentToolSearch const& search);

// Refuses an agent identifier that the tool could read as an option ("-x", "--json") or that holds anything
// but ASCII letters, digits, ".", "_" and "-".
Result<void> check_agent_id(std::string_view agent);

// The tool's answer from what it wrote: standard output as one JSON value, whatever its exit status; else the
// error naming its last line of standard error (or of standard output), or "không có output". Invalid UTF-8
// is replaced, never refused.
Result<nlohmann::json> read_agent_tool_output(std::string_view standard_output, std::string_view standard_error);

// Runs the tool with "agent", the arguments and "--json" and answers its JSON output.
Result<nlohmann::json> run_agent_cli(WorkerState& state, std::vector<std::string> const& arguments,
    AgentToolOptions const& options = {});

Result<bool> get_mcp_enabled(WorkerState& state);

// Stores the switch, writes the runtime handoff file when on or removes it when off, and saves the settings.
// A failed save, or a handoff file that cannot be written or removed, is reported after the switch (and the
// file, where it could be) have changed.
Result<bool> set_mcp_enabled(WorkerState& state, bool enabled);

Result<nlohmann::json> mcp_agent_status(WorkerState& state, AgentToolOptions const& options = {});
Result<nlohmann::json> mcp_agent_setup(WorkerState& state, std::string const& agent,
    AgentToolOptions const& options = {});
Result<nlohmann::json> mcp_agent_remove(WorkerState& state, std::string const& agent,
    AgentToolOptions const& options = {});

// The worker's answer to GET /runner/agent/last-seen, whatever its status. A worker that cannot be reached
// answers {"at": 0.0, "path": "", "seconds_ago": null}, never an error.
Result<nlohmann::json> mcp_agent_last_seen(WorkerState& state);

}
