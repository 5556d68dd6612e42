#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin_agent {

// What one "agent ..." command line asked for.
struct AgentCommand {
    std::string action; // "status", "setup" or "remove"
    std::optional<std::string> agent;
};

struct AgentReply {
    nlohmann::json body;
    int exit_status { 0 };
};

// The registrations live as one file per agent program in `folder`. `server_command` is the program and the
// arguments that start the agent server.
AgentReply run_agent_command(AgentCommand const& command, std::filesystem::path const& folder,
    std::vector<std::string> const& server_command);

}
