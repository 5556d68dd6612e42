// The build tree installed with `cmake --install` into a temporary prefix, and the installed application started
// as a person would on a fresh machine: it must find the worker, the worker's starter flows and the agent tool
// where the installation put them, with nothing of the build tree in reach.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "flows/starter_flows.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The starter-flow ids of the built-in list, in order.
std::vector<std::string> starter_flow_ids()
{
    std::vector<std::string> ids;
    std::string_view list = zolta::flows::STARTER_FLOW_LIST;
    while (!list.empty()) {
        auto const end = list.find('\n');
        if (auto const line = list.substr(0, end); !line.empty())
            ids.emplace_back(line);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    return ids;
}

// The test's own environment without anything that could point the application at the build tree or at the
// user's session, with a fresh home and data folder.
std::vector<std::string> fresh_machine_environment(fs::path const& root)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view const text(*entry);
        auto const equals = text.find('=');
        if (equals == std::string_view::npos || text.starts_with("QUORVEX_") || text.starts_with("ZOLTA_")
            || text.starts_with("XDG_") || text.starts_with("DISPLAY") || text.starts_with("WAYLAND_"))
            continue;
        variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    variables["HOME"] = (root / "home").string();
    variables["XDG_DATA_HOME"] = (root / "data").string();
    variables["XDG_CONFIG_HOME"] = (root / "config").string();
    // The account server is not needed here; a closed loopback address keeps the start-up off the network.
    variables["ZOLTA_ACCOUNT_API_URL"] = "http://127.0.0.1:9";
    std::vector<std::string> environment;
    for (auto const& [name, value] : variables)
        environment.push_back(name + "=" + value);
    return environment;
}

bool is_executable_file(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::status(path, error);
    return !error && fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

}

TEST(InstalledApp, FindsItsStandInsAndSeedsTheStarterFlows)
{
    TempDir root;
    fs::path const prefix = root / "prefix";

    ChildProcess install;
    // Its file list goes to the log with its errors, where a failure shows both; nothing reads its output pipe.
    ASSERT_TRUE(install.spawn("/bin/sh",
        { "-c", "exec \"$0\" \"$@\" 1>&2", ZOLTA_CMAKE_COMMAND, "--install", ZOLTA_BUILD_DIR, "--prefix", prefix.string() },
        root / "install.log"));
    ASSERT_TRUE(install.wait_for_exit(EVENT_PATIENCE)) << install.log_text();
    ASSERT_EQ(install.exit_status(), 0) << install.log_text();

    // The application in bin/, its resources in share/zolta/ beside it.
    fs::path const app = prefix / "bin" / "quorvex-app";
    fs::path const resources = prefix / "share" / "zolta";
    EXPECT_TRUE(is_executable_file(app));
    EXPECT_TRUE(is_executable_file(resources / "worker-bin" / "quorvex-worker"));
    EXPECT_TRUE(is_executable_file(resources / "mcp-bin" / "zolta-mcp"));
    auto const starters = starter_flow_ids();
    ASSERT_FALSE(starters.empty());
    for (auto const& id : starters)
        EXPECT_TRUE(fs::is_regular_file(resources / "worker-bin" / "flows" / (id + ".json"))) << id;

    ChildProcess started;
    ASSERT_TRUE(started.spawn(app, { "--headless" }, root / "app.log", fresh_machine_environment(root.path())));
    auto line = started.read_first_line("the installed application");
    ASSERT_TRUE(line) << line.error();
    ASSERT_TRUE(line->starts_with("Zolta UI: http://127.0.0.1:")) << *line;
    auto const url = line->substr(std::string_view("Zolta UI: ").size());
    auto const token = url.substr(url.find("token=") + 6);
    int const port = std::stoi(url.substr(std::string_view("http://127.0.0.1:").size()));

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(EVENT_PATIENCE);
    auto invoke = [&](char const* command) {
        auto reply = client.Post("/__bridge/invoke", { { "x-zolta-bridge-token", token } },
            Json({ { "cmd", command }, { "args", Json::object() } }).dump(), "application/json");
        return reply ? Json::parse(reply->body, nullptr, false) : Json(nullptr);
    };

    // Start-up copied the starter flows from the installed worker's folder into the user's flows folder.
    Json const flows = invoke("list_flow_files");
    ASSERT_EQ(flows["ok"], true) << flows.dump();
    std::vector<std::string> listed;
    for (auto const& flow : flows["value"])
        listed.push_back(flow.value("id", ""));
    fs::path const user_flows = root / "data" / "com.quorvex.app" / "flows";
    for (auto const& id : starters) {
        EXPECT_NE(std::ranges::find(listed, id), listed.end()) << id << " in " << flows.dump();
        EXPECT_TRUE(fs::is_regular_file(user_flows / (id + ".json"))) << id;
    }

    // The installed worker was found and started. The application starts it in the background after it
    // printed its address, and the status probe is the only way to learn that it answers.
    Json status;
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    do {
        status = invoke("worker_status");
        if (status["ok"] == true && status["value"]["ok"] == true)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(status["value"]["ok"], true) << status.dump() << "\n" << started.log_text();

    // The installed agent tool answers the agent list.
    Json const agents = invoke("mcp_agent_status");
    ASSERT_EQ(agents["ok"], true) << agents.dump();
    auto const listed_agents = agents["value"].value("agents", Json::array());
    EXPECT_TRUE(std::ranges::any_of(listed_agents, [](Json const& agent) { return agent.value("name", "") == "claude"; }))
        << agents.dump();

    started.send_signal(SIGTERM);
    ASSERT_TRUE(started.wait_for_exit(EVENT_PATIENCE));
    EXPECT_EQ(started.exit_status(), 0) << started.log_text();
}
