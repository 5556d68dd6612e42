#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/worker_state.h"
#include "support/state_fixture.h"
#include "worker/agent_tool.h"

using namespace zolta;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

TEST(AgentIdTest, OnlyPlainNamesPass)
{
    for (std::string_view const agent : { "claude-code", "cursor", "gemini_cli", "vscode.insiders", "Codex2" })
        EXPECT_TRUE(check_agent_id(agent)) << agent;

    // Anything the tool could take for an option of its own, or that is not a plain name.
    for (std::string_view const agent : { "", "-", "--json", "-rf", "--agent=x", "claude code", "a/b", "../x",
             "tên", "a;b", "a\nb", "$(id)" }) {
        auto checked = check_agent_id(agent);
        ASSERT_FALSE(checked) << agent;
        EXPECT_TRUE(checked.error().starts_with("Tên agent không hợp lệ: \"")) << checked.error();
    }
}

struct OutputCase {
    char const* name;
    std::string standard_output;
    std::string standard_error;
    Result<Json> expected;
};

TEST(AgentToolOutputTest, StandardOutputIsTheAnswerElseTheLastLineTells)
{
    OutputCase const cases[] = {
        { "json with noise on stderr", "{\"agents\": []}\n", "warning: slow\n", Json { { "agents", Json::array() } } },
        { "json between blank lines", "\r\n  [1, 2]  \n\n", "", Json { 1, 2 } },
        { "invalid bytes inside the json", "{\"note\": \"a\xff" "b\"}", "", Json { { "note", "a\xEF\xBF\xBD" "b" } } },
        { "warning only, CRLF lines and a blank last line", "",
            "warning: first\r\nwarning: second\r\n\n   \n",
            fail("zolta CLI không trả JSON: warning: second") },
        { "blank stderr falls back to stdout's last line", "not json\nstill not json  \n", " \n",
            fail("zolta CLI không trả JSON: still not json") },
        { "two values are not one", "{} {}", "", fail("zolta CLI không trả JSON: {} {}") },
        { "invalid bytes in the warning", "", "cảnh báo \xC3(\n", fail("zolta CLI không trả JSON: cảnh báo \xEF\xBF\xBD(") },
        { "no output at all", "", "", fail("zolta CLI không trả JSON: không có output") },
        { "only white space", " \n\t", "\r\n", fail("zolta CLI không trả JSON: không có output") },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(read_agent_tool_output(test.standard_output, test.standard_error), test.expected);
    }
}

class AgentToolSearchTest : public StateFixture {
protected:
    fs::path touch(fs::path const& path)
    {
        write_text(path, "#!/bin/sh\n");
        return path;
    }
};

TEST_F(AgentToolSearchTest, VariableThenStartLocationThenDevelopmentCheckouts)
{
    fs::path const entry = temp / "bin" / "mcp-bin" / "zolta-mcp";
    fs::path const chosen = touch(temp / "chosen-tool");

    AgentToolSearch search;
    search.mcp_bin_variable = chosen.string();
    search.mcp_entry = entry;
    EXPECT_EQ(find_agent_tool(search), chosen);

    // A variable naming nothing is passed over; the location found at start is not tested again.
    search.mcp_bin_variable = (temp / "missing").string();
    EXPECT_EQ(find_agent_tool(search), entry);

    search.mcp_entry.reset();
    EXPECT_EQ(find_agent_tool(search), std::nullopt);
}

TEST_F(AgentToolSearchTest, DevelopmentCandidatesInTheirOrder)
{
    // Working folder deep inside a checkout; executable in a build folder of another tree.
    fs::path const working = temp / "w1" / "w2" / "w3" / "w4";
    fs::path const executable = temp / "e1" / "e2" / "e3" / "e4" / "e5" / "e6" / "app";
    fs::create_directories(working);
    AgentToolSearch search { .mcp_bin_variable = std::nullopt, .mcp_entry = std::nullopt,
        .working_dir = working, .executable_path = executable };

    // Seven folders up from the executable's folder is beyond the search.
    touch(temp / "zolta-mcp/.venv/bin/zolta");
    EXPECT_EQ(find_agent_tool(search), std::nullopt);

    // The second name anywhere loses to the first name anywhere.
    touch(working / "zolta-mcp/.venv/bin/zolta-mcp");
    EXPECT_EQ(find_agent_tool(search), working / "zolta-mcp/.venv/bin/zolta-mcp");
    fs::path const beside_executable = touch(temp / "e1" / "zolta-mcp/.venv/bin/zolta");
    EXPECT_EQ(find_agent_tool(search), beside_executable);

    // The working folder and three folders above it come before the executable's folders.
    touch(temp / "w1" / "zolta-mcp/.venv/bin/zolta");
    EXPECT_EQ(find_agent_tool(search), working / "../../../zolta-mcp/.venv/bin/zolta");
    touch(working / "zolta-mcp/.venv/bin/zolta");
    EXPECT_EQ(find_agent_tool(search), working / "zolta-mcp/.venv/bin/zolta");

    search.working_dir.reset();
    EXPECT_EQ(find_agent_tool(search), beside_executable);
}

class McpSwitchTest : public StateFixture {
protected:
    void SetUp() override
    {
        state = create_state();
        ASSERT_TRUE(state);
    }

    fs::path handoff_path() const { return temp / "home" / ".zolta" / "runtime.json"; }

    std::optional<bool> saved_switch() const
    {
        Json const saved = Json::parse(read_text(settings_path()), nullptr, false);
        if (!saved.is_object() || !saved.contains("mcp_enabled"))
            return std::nullopt;
        return saved["mcp_enabled"].get<bool>();
    }

    std::shared_ptr<WorkerState> state;
};

TEST_F(McpSwitchTest, OnWritesThePrivateHandoffFileAndOffRemovesIt)
{
    EXPECT_EQ(get_mcp_enabled(*state), false);

    ASSERT_EQ(set_mcp_enabled(*state, true), true);
    EXPECT_EQ(get_mcp_enabled(*state), true);
    EXPECT_EQ(saved_switch(), true);
    Json const handoff = Json::parse(read_text(handoff_path()), nullptr, false);
    EXPECT_EQ(handoff["worker_url"], "http://127.0.0.1:38380");
    EXPECT_EQ(handoff["worker_token"], state->worker_token());
    EXPECT_EQ(handoff["pid"], static_cast<long>(::getpid()));
    EXPECT_EQ(mode_of(handoff_path()), 0600u);

    ASSERT_EQ(set_mcp_enabled(*state, false), false);
    EXPECT_EQ(get_mcp_enabled(*state), false);
    EXPECT_EQ(saved_switch(), false);
    EXPECT_FALSE(fs::exists(handoff_path()));

    // Turning it off again, with no file left, is no failure.
    EXPECT_EQ(set_mcp_enabled(*state, false), false);
}

TEST_F(McpSwitchTest, BrokenLockChangesNothing)
{
    state->mcp_enabled().break_for_testing();
    EXPECT_EQ(get_mcp_enabled(*state), fail("Failed to lock mcp enabled"));
    EXPECT_EQ(set_mcp_enabled(*state, true), fail("Failed to lock mcp enabled"));
    EXPECT_FALSE(fs::exists(handoff_path()));
}

TEST_F(McpSwitchTest, FailedSaveIsReportedAfterTheSwitchAndTheFileChanged)
{
    // A folder where the settings file belongs makes every save fail.
    fs::remove(settings_path());
    write_text(settings_path() / "occupied", "x");
    auto const save_error = state->persist_all();
    ASSERT_FALSE(save_error);

    EXPECT_EQ(set_mcp_enabled(*state, true), fail(save_error.error()));
    EXPECT_EQ(get_mcp_enabled(*state), true);
    EXPECT_TRUE(fs::exists(handoff_path()));
}

TEST_F(McpSwitchTest, HandoffFileThatCannotBeChangedIsReportedAndTheSwitchKeepsItsValue)
{
    // ~/.zolta is a file, so the handoff file cannot be written: the switch stays off, in memory and on disk.
    ASSERT_TRUE(state->persist_all());
    write_text(temp / "home" / ".zolta", "not a folder");
    auto on = set_mcp_enabled(*state, true);
    ASSERT_FALSE(on);
    EXPECT_NE(on.error().find(".zolta"), std::string::npos) << on.error();
    EXPECT_EQ(get_mcp_enabled(*state), false);
    EXPECT_EQ(saved_switch(), false);

    // Once the file can be written, the switch goes on.
    fs::remove(temp / "home" / ".zolta");
    ASSERT_EQ(set_mcp_enabled(*state, true), true);

    // A folder in the handoff file's place cannot be removed: the switch stays on, as the file does.
    fs::remove(handoff_path());
    write_text(handoff_path() / "occupied", "x");
    auto off = set_mcp_enabled(*state, false);
    ASSERT_FALSE(off);
    EXPECT_NE(off.error().find("runtime.json"), std::string::npos) << off.error();
    EXPECT_EQ(get_mcp_enabled(*state), true);
    EXPECT_EQ(saved_switch(), true);
}

class AgentCliStartTest : public McpSwitchTest { };

TEST_F(AgentCliStartTest, ToolThatCannotBeFoundOrStarted)
{
    // Nothing in the fixture's folders, nor near the test program, holds the tool.
    ASSERT_FALSE(state->mcp_entry());
    auto missing = mcp_agent_status(*state);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
        "Không tìm thấy zolta-mcp. Bản đóng gói phải kèm mcp-bin/zolta-mcp; bản dev cần `pip install -e zolta-mcp`. "
        "Hoặc trỏ QUORVEX_MCP_BIN tới binary đó.");

    // A file that exists but may not be run.
    fs::path const not_executable = temp / "zolta-mcp";
    write_text(not_executable, "{}");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    environment.set("QUORVEX_MCP_BIN", not_executable.string());
    EXPECT_EQ(mcp_agent_status(*state), fail("Không chạy được zolta CLI: Permission denied (os error 13)"));
}

TEST_F(AgentCliStartTest, RefusedAgentNeverReachesTheTool)
{
    // A tool that would answer if it were run.
    fs::path const tool = temp / "zolta-mcp";
    write_text(tool, "#!/bin/sh\necho '{\"ran\": true}'\n");
    fs::permissions(tool, fs::perms::owner_all);
    environment.set("QUORVEX_MCP_BIN", tool.string());

    ASSERT_EQ(mcp_agent_setup(*state, "cursor"), (Json { { "ran", true } }));
    EXPECT_EQ(mcp_agent_setup(*state, "--json"), fail("Tên agent không hợp lệ: \"--json\""));
    EXPECT_EQ(mcp_agent_remove(*state, "-h"), fail("Tên agent không hợp lệ: \"-h\""));
}

}
