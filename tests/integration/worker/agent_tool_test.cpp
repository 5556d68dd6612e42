#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "state/worker_state.h"
#include "support/process_end.h"
#include "support/standin_worker.h"
#include "support/state_fixture.h"
#include "support/timing_slack.h"
#include "worker/agent_tool.h"
#include "worker/captured_process.h"

using namespace zolta;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

fs::path standin_tool() { return fs::path(ZOLTA_BUILD_DIR) / "mcp-bin" / "zolta-mcp"; }

// A loopback port that nothing listens on: taken from the system, then given back.
std::uint16_t closed_port()
{
    int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // The chosen port is known only after asking the socket for its own address.
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(listener);
    // The port is stored in network byte order and has to be converted before use.
    return ntohs(address.sin_port);
}

// The application's state with the stand-in agent tool chosen through QUORVEX_MCP_BIN and its registrations
// kept in a temporary folder.
class AgentToolTest : public StateFixture {
protected:
    void SetUp() override
    {
        environment.set("QUORVEX_MCP_BIN", standin_tool().string());
        environment.set("ZOLTA_MCP_STANDIN_DIR", registrations().string());
        // Cleared so that a mode set outside the test run cannot change how the tool answers.
        environment.unset("ZOLTA_MCP_STANDIN_MODE");
        state = create_state();
        ASSERT_TRUE(state);
    }

    fs::path registrations() const { return temp / "registrations"; }

    // Parsing without exceptions gives a discarded value when the file is missing or broken, so
    // comparing it fails the test without an exception from the parser.
    Json last_call() const { return Json::parse(read_text(registrations() / "last-call.json"), nullptr, false); }

    // An agent that is not listed counts as not registered. The status must hold "agents", because
    // looking up a missing key in a constant JSON object is undefined.
    static bool is_registered(Json const& status, std::string_view agent)
    {
        for (auto const& item : status["agents"]) {
            if (item["name"] == agent)
                return item["registered"].get<bool>();
        }
        return false;
    }

    std::shared_ptr<WorkerState> state;
};

TEST_F(AgentToolTest, SetupAndRemoveRunTheFixedCommandLines)
{
    auto status = mcp_agent_status(*state);
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(is_registered(*status, "cursor"));
    // The program and its arguments, as the interface builds the agent prompt from them.
    ASSERT_TRUE((*status)["server_command"].is_array());
    EXPECT_EQ((*status)["server_command"].back(), "serve");
    for (auto const& agent : (*status)["agents"]) {
        for (char const* key : { "name", "installed", "registered", "registrable", "method" })
            EXPECT_TRUE(agent.contains(key)) << key;
    }
    // Compares the whole record, not just the arguments: the tool's input has to be the null
    // device, where a read ends at once and cannot wait for a user.
    EXPECT_EQ(last_call(), (Json { { "argv", { "agent", "status", "--json" } }, { "pythonutf8", "1" },
                               { "stdin_is_null_device", true } }));

    auto setup = mcp_agent_setup(*state, "cursor");
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ((*setup)["ok"], true);
    EXPECT_EQ((*setup)["results"][0]["ok"], true);
    // Read before the next status call, which runs the tool again and replaces the record with its
    // own command line.
    EXPECT_EQ(last_call()["argv"], (Json { "agent", "setup", "--agent", "cursor", "--yes", "--json" }));
    EXPECT_TRUE(is_registered(*mcp_agent_status(*state), "cursor"));

    auto removed = mcp_agent_remove(*state, "cursor");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(last_call()["argv"], (Json { "agent", "remove", "--agent", "cursor", "--yes", "--json" }));
    EXPECT_FALSE(is_registered(*mcp_agent_status(*state), "cursor"));
}

TEST_F(AgentToolTest, RefusedAgentIdIsNeverHandedToTheTool)
{
    // Passed on as an agent name, this text would look like an option to the tool.
    auto refused = mcp_agent_setup(*state, "--help");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Tên agent không hợp lệ: \"--help\"");
    EXPECT_FALSE(fs::exists(registrations() / "last-call.json"));
}

struct ModeCase {
    char const* mode;
    char const* agent; // nullptr: the status command
    // Gets the result as it is, error or answer, since some modes are expected to fail.
    std::function<void(Result<Json> const&)> check;
};

TEST_F(AgentToolTest, ToolModes)
{
    // What counts is whether the tool printed JSON, not its exit status. Without JSON, its error
    // output becomes the reason, and if that is empty too, a fixed text does.
    ModeCase const cases[] = {
        { "json-exit-1", nullptr,
            [](Result<Json> const& answer) {
                ASSERT_TRUE(answer) << answer.error();
                EXPECT_EQ((*answer)["agents"].size(), 5u);
            } },
        // A refusal in JSON with exit status 1 is an answer, not an error.
        { "normal", "unknown-agent",
            [](Result<Json> const& answer) {
                ASSERT_TRUE(answer) << answer.error();
                EXPECT_EQ((*answer)["ok"], false);
                EXPECT_EQ((*answer)["results"][0]["error"], "Không hỗ trợ agent: unknown-agent");
            } },
        { "stderr-only", nullptr,
            [](Result<Json> const& answer) {
                EXPECT_EQ(answer, fail("zolta CLI không trả JSON: warning: no agent configuration could be read"));
            } },
        { "silent", "cursor",
            [](Result<Json> const& answer) { EXPECT_EQ(answer, fail("zolta CLI không trả JSON: không có output")); } },
        { "invalid-utf8", nullptr,
            [](Result<Json> const& answer) {
                ASSERT_TRUE(answer) << answer.error();
                // Bytes that are not valid UTF-8 are replaced with U+FFFD, so the rest of the
                // answer can still be parsed and used.
                EXPECT_EQ((*answer)["note"], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD");
            } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.mode);
        environment.set("ZOLTA_MCP_STANDIN_MODE", test.mode);
        // A null agent selects the status command; any other value is passed to setup.
        test.check(test.agent ? mcp_agent_setup(*state, test.agent) : mcp_agent_status(*state));
    }
}

TEST_F(AgentToolTest, HangingToolIsKilledAtTheLimit)
{
    environment.set("ZOLTA_MCP_STANDIN_MODE", "hang");
    auto const pids_file = registrations() / "hang.pids";
    // The message has to show the limit in seconds with a fraction only where there is one: 2500
    // ms reads as 2.5 and 10 s as 10.
    struct Attempt {
        std::chrono::milliseconds limit;
        char const* message;
    };
    // A sanitized stand-in on a very busy machine can take seconds to start, and be killed before it has started
    // its child and recorded both pids; the call is made again then with a longer limit, as the kill of a tool
    // that had started nothing shows nothing.
    Attempt const attempts[] = {
        { 2500ms, "zolta CLI không xong sau 2.5 giây nên đã bị dừng." },
        { 10s, "zolta CLI không xong sau 10 giây nên đã bị dừng." },
        { 40s, "zolta CLI không xong sau 40 giây nên đã bị dừng." },
        { 160s, "zolta CLI không xong sau 160 giây nên đã bị dừng." },
    };
    for (auto const& attempt : attempts) {
        auto const started = std::chrono::steady_clock::now();
        auto answer = mcp_agent_status(*state, AgentToolOptions { .time_limit = attempt.limit });
        auto const took = std::chrono::steady_clock::now() - started;

        EXPECT_EQ(answer, fail(attempt.message));
        // The lower bound shows that the tool was not stopped early, the upper one that the call
        // does not wait for the tool to end by itself. The first attempt must take at least 2.5 s
        // and less than that plus the scaled 30 s.
        EXPECT_GE(took, attempt.limit);
        EXPECT_LT(took, attempt.limit + scaled(30s));
        // The file shows that the tool had started its child, so this kill can be judged and no
        // longer limit is needed.
        if (std::filesystem::exists(pids_file))
            break;
    }

    // The tool and the child it started are both gone.
    std::ifstream pids(pids_file);
    pid_t tool = 0;
    pid_t child = 0;
    // The tool's pid comes first and the child's second. This also fails when no attempt got as
    // far as writing the file.
    ASSERT_TRUE(pids >> tool >> child);
    EXPECT_TRUE(ends_within(tool, EVENT_PATIENCE));
    // Killing only the tool would leave its child running, so the child is checked separately.
    EXPECT_TRUE(ends_within(child, EVENT_PATIENCE));
}

TEST_F(AgentToolTest, MissingVariableFallsBackToTheToolFoundAtStart)
{
    // The build tree's tool, installed where the lookup at start finds it.
    fs::create_directories(bin_dir() / "mcp-bin");
    fs::create_symlink(standin_tool(), bin_dir() / "mcp-bin" / "zolta-mcp");
    // A second state is needed because the fixture's own was created before the link existed, and
    // the lookup is made at creation.
    auto with_entry = create_state();
    ASSERT_TRUE(with_entry);
    ASSERT_EQ(with_entry->mcp_entry(), bin_dir() / "mcp-bin" / "zolta-mcp");

    // The variable is set but names no file, so the tool found at creation has to be used in its
    // place.
    environment.set("QUORVEX_MCP_BIN", (temp / "missing-tool").string());
    auto status = mcp_agent_status(*with_entry);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE((*status)["agents"].is_array());
}

// Adds the worker's side: these tests store a port in the state and ask when the agent was last
// seen.
class AgentLinkTest : public AgentToolTest {
protected:
    // Runs the stand-in's "ping", which finds the worker through the handoff file alone.
    static Result<CapturedOutput> ping()
    {
        auto output = run_captured_process({ .argv = { standin_tool().string(), "ping" }, .extra_environment = {},
            .time_limit = EVENT_PATIENCE });
        // An error here means that the program could not be run to its end. A ping that ran and
        // failed is returned with its exit status for the caller to check.
        if (!output)
            return fail("ping did not run");
        return *output;
    }
};

TEST_F(AgentLinkTest, WorkerDownGivesTheFixedAnswer)
{
    state->worker_port().store(closed_port());
    auto answer = mcp_agent_last_seen(*state);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json { { "at", 0.0 }, { "path", "" }, { "seconds_ago", nullptr } }));
    // Checked apart from the comparison above, which would accept the integer 0 as equal to 0.0.
    EXPECT_TRUE((*answer)["at"].is_number_float());
}

TEST_F(AgentLinkTest, ReplyThatIsNotJsonIsAnError)
{
    // A worker that does not know this application's token answers with plain text.
    auto worker = StandinWorker::start();
    ASSERT_TRUE(worker) << worker.error();
    // The worker runs and answers, so the result differs from that of a closed port: a reply that
    // cannot be read is an error, not the fixed answer.
    state->worker_port().store((*worker)->port());
    auto answer = mcp_agent_last_seen(*state);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Worker trả về không đọc được: ")) << answer.error();
}

TEST_F(AgentLinkTest, ToolReachesTheWorkerThroughTheHandoffFile)
{
    StandinWorkerOptions options;
    options.token = state->worker_token();
    auto worker = StandinWorker::start(std::move(options));
    ASSERT_TRUE(worker) << worker.error();
    state->worker_port().store((*worker)->port());

    auto before = mcp_agent_last_seen(*state);
    ASSERT_TRUE(before) << before.error();
    // Before any ping the time is 0.0, the same value that a stopped worker gives.
    EXPECT_EQ((*before)["at"], 0.0);

    // The call returns the state now in force. It has to come before the ping, as the tool can
    // find the worker only while the link is on.
    ASSERT_EQ(set_mcp_enabled(*state, true), true);
    auto pinged = ping();
    ASSERT_TRUE(pinged) << pinged.error();
    // A successful result says only that the tool ran; its exit status says whether it reached the
    // worker.
    EXPECT_EQ(pinged->exit_status, 0) << pinged->standard_error;

    auto after = mcp_agent_last_seen(*state);
    ASSERT_TRUE(after) << after.error();
    EXPECT_GT((*after)["at"].get<double>(), 0.0);
    EXPECT_EQ((*after)["path"], "/runner/agent/last-seen");
    EXPECT_TRUE((*after)["seconds_ago"].is_number());

    // With the link off the tool no longer finds the worker.
    ASSERT_EQ(set_mcp_enabled(*state, false), false);
    auto refused = ping();
    ASSERT_TRUE(refused) << refused.error();
    // The worker is still running on the same port, so the failure comes from the link being off.
    // The tool's message has to name the file that it looked for.
    EXPECT_EQ(refused->exit_status, 1);
    EXPECT_NE(refused->standard_error.find("runtime.json"), std::string::npos) << refused->standard_error;
}

}
