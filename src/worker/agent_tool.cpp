#include "worker/agent_tool.h"

#include <array>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "json/strict_json.h"
#include "state/app_paths.h"
#include "state/environment.h"
#include "state/worker_state.h"
#include "worker/captured_process.h"
#include "worker/handoff_file.h"
#include "worker/worker_protocol.h"

namespace zolta {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TOOL_NOT_FOUND = "Không tìm thấy zolta-mcp. Bản đóng gói phải kèm mcp-bin/zolta-mcp; bản dev "
                                            "cần `pip install -e zolta-mcp`. Hoặc trỏ QUORVEX_MCP_BIN tới binary đó.";

// A development checkout keeps the tool in a virtual environment of its own folder.
constexpr std::array<std::string_view, 2> DEVELOPMENT_TOOL_NAMES = {
    "zolta-mcp/.venv/bin/zolta",
    "zolta-mcp/.venv/bin/zolta-mcp",
};
constexpr std::array<std::string_view, 4> WORKING_DIR_PREFIXES = { "", "../", "../../", "../../../" };
constexpr int EXECUTABLE_FOLDERS_SEARCHED = 6;

std::optional<fs::path> find_development_tool(AgentToolSearch const& search)
{
    for (auto const name : DEVELOPMENT_TOOL_NAMES) {
        if (search.working_dir) {
            for (auto const prefix : WORKING_DIR_PREFIXES) {
                fs::path candidate = *search.working_dir / fmt::format("{}{}", prefix, name);
                if (path_exists(candidate))
                    return candidate;
            }
        }
        if (search.executable_path && search.executable_path->has_parent_path()) {
            fs::path folder = search.executable_path->parent_path();
            for (int searched = 0; searched < EXECUTABLE_FOLDERS_SEARCHED; ++searched) {
                fs::path candidate = folder / name;
                if (path_exists(candidate))
                    return candidate;
                if (!folder.has_parent_path() || folder.parent_path() == folder)
                    break;
                folder = folder.parent_path();
            }
        }
    }
    return std::nullopt;
}

bool is_agent_id_character(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
        || (character >= '0' && character <= '9') || character == '.' || character == '_' || character == '-';
}

// The last line that is not blank, trimmed; lines end at a line feed, and a carriage return before it goes
// with the trim.
std::optional<std::string> last_nonblank_line(std::string_view text)
{
    std::optional<std::string> last;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view const line = trim(text.substr(start, end - start));
        if (!line.empty())
            last = std::string(line);
        start = end + 1;
    }
    return last;
}

std::string seconds_text(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0)
        return std::to_string(limit.count() / 1000);
    return fmt::format("{:.1f}", static_cast<double>(limit.count()) / 1000.0);
}

}

AgentToolSearch AgentToolSearch::for_current_process(WorkerState const& state)
{
    AgentToolSearch search;
    search.mcp_bin_variable = environment_text("QUORVEX_MCP_BIN");
    search.mcp_entry = state.mcp_entry();
    std::error_code error;
    fs::path working_dir = fs::current_path(error);
    if (!error)
        search.working_dir = std::move(working_dir);
    search.executable_path = current_executable_path();
    return search;
}

std::optional<fs::path> find_agent_tool(AgentToolSearch const& search)
{
    if (search.mcp_bin_variable && path_exists(*search.mcp_bin_variable))
        return fs::path(*search.mcp_bin_variable);
    if (search.mcp_entry)
        return search.mcp_entry;
    return find_development_tool(search);
}

Result<void> check_agent_id(std::string_view agent)
{
    // The identifier travels as the value of "--agent"; one that begins with "-" would be read by the tool as
    // an option of its own ("--json", "--help"), so only plain names pass.
    bool valid = !agent.empty() && agent.front() != '-';
    for (char const character : agent)
        valid = valid && is_agent_id_character(character);
    if (!valid)
        return fail("Tên agent không hợp lệ: {}", quoted_text(lossy_utf8(agent)));
    return {};
}

Result<nlohmann::json> read_agent_tool_output(std::string_view standard_output, std::string_view standard_error)
{
    std::string const output_text = lossy_utf8(standard_output);
    auto parsed = json::parse_json(trim(output_text), json::DuplicateKeys::LastWins);
    if (parsed)
        return std::move(*parsed);

    std::optional<std::string> line = last_nonblank_line(lossy_utf8(standard_error));
    if (!line)
        line = last_nonblank_line(output_text);
    return fail("zolta CLI không trả JSON: {}", line.value_or("không có output"));
}

Result<nlohmann::json> run_agent_cli(WorkerState& state, std::vector<std::string> const& arguments,
    AgentToolOptions const& options)
{
    auto const program = find_agent_tool(AgentToolSearch::for_current_process(state));
    if (!program)
        return fail(std::string(TOOL_NOT_FOUND));

    CapturedProcessRequest request;
    request.argv.push_back(program->string());
    request.argv.emplace_back("agent");
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.argv.emplace_back("--json");
    request.extra_environment = { { "PYTHONUTF8", "1" } };
    request.time_limit = options.time_limit;

    auto output = run_captured_process(request);
    if (!output) {
        if (output.error().kind == CapturedProcessFailure::TimedOut)
            return fail("zolta CLI không xong sau {} giây nên đã bị dừng.", seconds_text(options.time_limit));
        return fail("Không chạy được zolta CLI: {}", output.error().detail);
    }
    return read_agent_tool_output(output->standard_output, output->standard_error);
}

Result<bool> get_mcp_enabled(WorkerState& state)
{
    return state.mcp_enabled().snapshot();
}

Result<bool> set_mcp_enabled(WorkerState& state, bool enabled)
{
    // A broken lock changes nothing, the handoff file included.
    TRY(state.mcp_enabled().snapshot());
    // The handoff file is written (or removed) first, with no lock held. When that fails the switch keeps its
    // value and the failure is reported: a switch that says "on" while the agent tool finds no worker (or a
    // stale one) would be a failure reported as success.
    auto handoff = enabled ? write_runtime_handoff(state.worker_host(), state.worker_port().load(), state.worker_token())
                           : clear_runtime_handoff();
    if (!handoff)
        return fail(std::move(handoff).error());
    TRY(state.mcp_enabled().set(enabled));
    TRY(state.persist_all());
    return enabled;
}

Result<nlohmann::json> mcp_agent_status(WorkerState& state, AgentToolOptions const& options)
{
    return run_agent_cli(state, { "status" }, options);
}

Result<nlohmann::json> mcp_agent_setup(WorkerState& state, std::string const& agent, AgentToolOptions const& options)
{
    TRY(check_agent_id(agent));
    return run_agent_cli(state, { "setup", "--agent", agent, "--yes" }, options);
}

Result<nlohmann::json> mcp_agent_remove(WorkerState& state, std::string const& agent, AgentToolOptions const& options)
{
    TRY(check_agent_id(agent));
    return run_agent_cli(state, { "remove", "--agent", agent, "--yes" }, options);
}

Result<nlohmann::json> mcp_agent_last_seen(WorkerState& state)
{
    // The worker is neither started nor probed first: an agent link with no worker simply has not been seen.
    auto reply = state.worker_client().get(WORKER_AGENT_LAST_SEEN_PATH);
    if (!reply)
        return nlohmann::json { { "at", 0.0 }, { "path", "" }, { "seconds_ago", nullptr } };
    auto parsed = json::parse_json(trim(lossy_utf8(reply->body)), json::DuplicateKeys::LastWins);
    if (!parsed)
        return fail("Worker trả về không đọc được: {}", parsed.error());
    return std::move(*parsed);
}

}
