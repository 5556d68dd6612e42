// The stand-in agent tool (mcp-bin/zolta-mcp).
//
//   zolta-mcp agent status --json
//   zolta-mcp agent setup --agent ID --yes --json
//   zolta-mcp agent remove --agent ID --yes --json
//   zolta-mcp ping
//
// Registrations are kept in the folder ZOLTA_MCP_STANDIN_DIR, by default ~/.zolta-mcp-standin. Each "agent"
// command line first records itself there in "last-call.json" ({"argv": the arguments after the program,
// "pythonutf8": the value of PYTHONUTF8 or null, "stdin_is_null_device"}), so tests can see exactly what the
// application ran.
//
// ZOLTA_MCP_STANDIN_MODE selects how an "agent" command answers:
//   normal (or unset)  the JSON reply on standard output; exit status 0, or 1 for a failed setup or removal
//   json-exit-1        the same reply, but always exit status 1
//   stderr-only        warning lines on standard error (CRLF-ended, then a blank line), nothing on standard
//                      output, exit status 1
//   silent             no output at all, exit status 1
//   invalid-utf8       a JSON reply whose "note" string holds bytes that are not valid UTF-8
//   hang               starts a child, writes "{own pid} {child pid}" to "hang.pids" in the folder, and both
//                      wait for ever

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent_commands.h"
#include "core/files.h"
#include "ping.h"

namespace fs = std::filesystem;

namespace {

int usage_error(std::string const& message)
{
    std::fprintf(stderr, "zolta-mcp: %s\nusage: zolta-mcp agent status|setup|remove [--agent ID] [--yes] --json\n"
                         "       zolta-mcp ping\n",
        message.c_str());
    return 2;
}

std::optional<fs::path> registrations_folder()
{
    if (char const* folder = std::getenv("ZOLTA_MCP_STANDIN_DIR"); folder && *folder)
        return fs::path(folder);
    if (char const* home = std::getenv("HOME"))
        return fs::path(home) / ".zolta-mcp-standin";
    return std::nullopt;
}

bool stdin_is_null_device()
{
    struct stat info {};
    if (::fstat(STDIN_FILENO, &info) != 0)
        return false;
    return S_ISCHR(info.st_mode) && major(info.st_rdev) == 1 && minor(info.st_rdev) == 3;
}

void record_call(fs::path const& folder, std::vector<std::string> const& arguments)
{
    char const* python_utf8 = std::getenv("PYTHONUTF8");
    nlohmann::json const record {
        { "argv", arguments },
        { "pythonutf8", python_utf8 ? nlohmann::json(python_utf8) : nlohmann::json(nullptr) },
        { "stdin_is_null_device", stdin_is_null_device() },
    };
    (void)zolta::make_directories(folder);
    (void)zolta::write_file_atomic(folder / "last-call.json", record.dump(2) + "\n");
}

[[noreturn]] void hang(fs::path const& folder)
{
    pid_t const child = ::fork();
    if (child == 0) {
        while (true)
            ::pause();
    }
    (void)zolta::write_file_atomic(folder / "hang.pids", std::to_string(::getpid()) + " " + std::to_string(child) + "\n");
    while (true)
        ::pause();
}

std::vector<std::string> server_command()
{
    std::error_code error;
    fs::path const self = fs::read_symlink("/proc/self/exe", error);
    return { error ? std::string("zolta-mcp") : self.string(), "serve" };
}

void print_json(nlohmann::json const& value)
{
    std::printf("%s\n", value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int run_agent(std::vector<std::string> const& arguments)
{
    // arguments[0] is "agent".
    if (arguments.size() < 2)
        return usage_error("missing agent command");
    standin_agent::AgentCommand command { .action = arguments[1], .agent = std::nullopt };
    if (command.action != "status" && command.action != "setup" && command.action != "remove")
        return usage_error("unknown agent command: " + command.action);
    bool json = false;
    bool yes = false;
    for (std::size_t index = 2; index < arguments.size(); ++index) {
        std::string const& argument = arguments[index];
        if (argument == "--json") {
            json = true;
        } else if (argument == "--yes") {
            yes = true;
        } else if (argument == "--agent" && index + 1 < arguments.size()) {
            command.agent = arguments[++index];
        } else {
            return usage_error("unexpected argument: " + argument);
        }
    }
    if (!json)
        return usage_error("the stand-in answers in JSON only: pass --json");
    if (command.action != "status" && (!command.agent || !yes))
        return usage_error(command.action + " needs --agent ID and --yes");

    auto const folder = registrations_folder();
    if (!folder)
        return usage_error("neither ZOLTA_MCP_STANDIN_DIR nor HOME is set");
    record_call(*folder, arguments);

    char const* mode_variable = std::getenv("ZOLTA_MCP_STANDIN_MODE");
    std::string_view const mode = mode_variable ? mode_variable : "normal";
    if (mode == "hang")
        hang(*folder);
    if (mode == "silent")
        return 1;
    if (mode == "stderr-only") {
        std::fputs("warning: checking agent configurations\r\n"
                   "warning: no agent configuration could be read\r\n"
                   "\n",
            stderr);
        return 1;
    }
    if (mode == "invalid-utf8") {
        std::fputs("{\"agents\": [], \"server_command\": [\"zolta-mcp\", \"serve\"], \"note\": \"bad \xff\xfe bytes \xe1\x80\"}\n",
            stdout);
        return 0;
    }

    auto const reply = standin_agent::run_agent_command(command, *folder, server_command());
    print_json(reply.body);
    if (mode == "json-exit-1")
        return 1;
    if (mode != "normal")
        std::fprintf(stderr, "zolta-mcp: unknown ZOLTA_MCP_STANDIN_MODE %s, answered normally\n", mode_variable);
    return reply.exit_status;
}

}

int main(int argc, char** argv)
{
    std::vector<std::string> const arguments(argv + 1, argv + argc);
    if (arguments.empty())
        return usage_error("missing command");
    if (arguments[0] == "ping")
        return standin_agent::ping_worker();
    if (arguments[0] == "agent")
        return run_agent(arguments);
    return usage_error("unknown command: " + arguments[0]);
}
