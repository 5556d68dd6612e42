// The registration commands. Every agent program in the table counts as installed; one is registered while
// its file "{name}.json" exists in the registrations folder.
//
//   status   {"agents": [{"name": the agent's id, "installed", "registered", "registrable", "method": how the
//            real tool would plug into it}...], "server_command": [program, arguments...]}
//   setup    {"ok", "error", "results": [{"agent", "ok", "error"}]}; an agent outside the table fails with
//            exit status 1 (its JSON still on standard output, as the real tool does)
//   remove   the same shape; removing an agent that is not registered succeeds

#include "agent_commands.h"

#include <array>
#include <string_view>
#include <system_error>

#include "core/files.h"

namespace standin_agent {

namespace fs = std::filesystem;

namespace {

struct KnownAgent {
    std::string_view id;
    std::string_view method;
};

// The ids are the ones the interface knows display names for.
constexpr std::array KNOWN_AGENTS = {
    KnownAgent { "claude", "claude mcp add" },
    KnownAgent { "claude-desktop", "claude_desktop_config.json" },
    KnownAgent { "codex", "~/.codex/config.toml" },
    KnownAgent { "gemini", "~/.gemini/settings.json" },
    KnownAgent { "cursor", "~/.cursor/mcp.json" },
};

bool is_known(std::string_view id)
{
    for (auto const& agent : KNOWN_AGENTS) {
        if (agent.id == id)
            return true;
    }
    return false;
}

fs::path registration_path(fs::path const& folder, std::string_view id)
{
    return folder / (std::string(id) + ".json");
}

bool is_registered(fs::path const& folder, std::string_view id)
{
    std::error_code error;
    return fs::exists(registration_path(folder, id), error);
}

AgentReply outcome(std::string const& agent, std::optional<std::string> error)
{
    nlohmann::json const error_value = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
    nlohmann::json body {
        { "ok", !error },
        { "error", error_value },
        { "results", nlohmann::json::array({ { { "agent", agent }, { "ok", !error }, { "error", error_value } } }) },
    };
    return { std::move(body), error ? 1 : 0 };
}

AgentReply status(fs::path const& folder, std::vector<std::string> const& server_command)
{
    nlohmann::json agents = nlohmann::json::array();
    for (auto const& agent : KNOWN_AGENTS) {
        agents.push_back({
            { "name", agent.id },
            { "installed", true },
            { "registered", is_registered(folder, agent.id) },
            { "registrable", true },
            { "method", agent.method },
        });
    }
    return { { { "agents", std::move(agents) }, { "server_command", server_command } }, 0 };
}

AgentReply setup(std::string const& agent, fs::path const& folder, std::vector<std::string> const& server_command)
{
    if (!is_known(agent))
        return outcome(agent, "Không hỗ trợ agent: " + agent);
    nlohmann::json const registration { { "agent", agent }, { "command", server_command } };
    if (auto made = zolta::make_directories(folder); !made)
        return outcome(agent, made.error());
    if (auto written = zolta::write_file_atomic(registration_path(folder, agent), registration.dump(2) + "\n"); !written)
        return outcome(agent, written.error());
    return outcome(agent, std::nullopt);
}

AgentReply remove(std::string const& agent, fs::path const& folder)
{
    if (!is_known(agent))
        return outcome(agent, "Không hỗ trợ agent: " + agent);
    std::error_code error;
    fs::remove(registration_path(folder, agent), error);
    if (error)
        return outcome(agent, error.message());
    return outcome(agent, std::nullopt);
}

}

AgentReply run_agent_command(AgentCommand const& command, fs::path const& folder,
    std::vector<std::string> const& server_command)
{
    if (command.action == "status")
        return status(folder, server_command);
    if (command.action == "setup")
        return setup(command.agent.value_or(""), folder, server_command);
    return remove(command.agent.value_or(""), folder);
}

}
