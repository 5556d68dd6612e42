#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "support/temp_dir.h"

extern char** environ;

using Json = nlohmann::json;

namespace {

// The built application started as a person would on a fresh machine: `quorvex-app --headless` with an empty
// home and data folder, its stand-ins found beside it in the build tree.
class HeadlessApp {
public:
    explicit HeadlessApp(TempDir const& root)
        : m_root(root.path())
    {
    }

    ~HeadlessApp()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait_for_exit(std::chrono::seconds(30));
        }
        if (m_output >= 0)
            ::close(m_output);
        if (m_process >= 0)
            ::close(m_process);
    }

    // `extra` follows "--headless" on the command line.
    bool start(std::vector<std::string> extra = {})
    {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text(*entry);
            auto equals = text.find('=');
            if (equals == std::string_view::npos || text.starts_with("QUORVEX_") || text.starts_with("ZOLTA_")
                || text.starts_with("XDG_") || text.starts_with("DISPLAY") || text.starts_with("WAYLAND_"))
                continue;
            variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
        }
        variables["HOME"] = (m_root / "home").string();
        variables["XDG_DATA_HOME"] = (m_root / "data").string();
        variables["XDG_CONFIG_HOME"] = (m_root / "config").string();
        std::filesystem::create_directories(m_root / "home");

        std::vector<std::string> environment;
        for (auto const& [name, value] : variables)
            environment.push_back(name + "=" + value);
        std::vector<char*> environment_pointers;
        for (auto& entry : environment)
            environment_pointers.push_back(entry.data());
        environment_pointers.push_back(nullptr);

        int output_pipe[2];
        if (::pipe2(output_pipe, O_CLOEXEC) != 0)
            return false;
        m_output = output_pipe[0];
        std::string program = (std::filesystem::path(ZOLTA_BUILD_DIR) / "quorvex-app").string();
        std::string error_log = (m_root / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> arguments { program.data(), const_cast<char*>("--headless") };
        for (auto& argument : extra)
            arguments.push_back(argument.data());
        arguments.push_back(nullptr);
        int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, arguments.data(),
            environment_pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(output_pipe[1]);
        if (spawned != 0) {
            m_pid = -1;
            return false;
        }
        m_process = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        return true;
    }

    // The first line the application prints, or what it printed before ending or falling silent.
    std::string first_line(std::chrono::milliseconds limit)
    {
        std::string output;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (output.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd readable { .fd = m_output, .events = POLLIN, .revents = 0 };
            int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            char buffer[256];
            ssize_t count = ::read(m_output, buffer, sizeof(buffer));
            if (count <= 0)
                break;
            output.append(buffer, static_cast<std::size_t>(count));
        }
        return output.substr(0, output.find('\n'));
    }

    // Sends SIGTERM and answers the exit status, or -1 when the process did not end normally in time.
    int stop(std::chrono::milliseconds limit)
    {
        ::kill(m_pid, SIGTERM);
        return wait_for_exit(limit);
    }

    std::string errors() const { return zolta::read_file(m_root / "stderr.txt").value_or(""); }

private:
    int wait_for_exit(std::chrono::milliseconds limit)
    {
        pollfd ended { .fd = m_process, .events = POLLIN, .revents = 0 };
        if (m_process >= 0 && ::poll(&ended, 1, static_cast<int>(limit.count())) <= 0)
            return -1;
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path m_root;
    pid_t m_pid { -1 };
    int m_output { -1 };
    int m_process { -1 };
};

}

TEST(HeadlessApp, StartsOnAFreshMachineAnswersOverTheBrowserTransportAndStopsOnSigterm)
{
    TempDir root;
    HeadlessApp app(root);
    ASSERT_TRUE(app.start());

    auto line = app.first_line(std::chrono::seconds(60));
    ASSERT_TRUE(line.starts_with("Zolta UI: http://127.0.0.1:")) << line << "\n" << app.errors();
    auto url = line.substr(std::string_view("Zolta UI: ").size());
    auto token = url.substr(url.find("token=") + 6);
    auto port = std::stoi(url.substr(std::string_view("http://127.0.0.1:").size()));

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(30));
    auto invoke = [&](Json body, bool with_token = true) {
        httplib::Headers headers;
        if (with_token)
            headers.emplace("x-zolta-bridge-token", token);
        return client.Post("/__bridge/invoke", headers, body.dump(), "application/json");
    };

    auto platform = invoke({ { "cmd", "get_platform" }, { "args", Json::object() } });
    ASSERT_TRUE(platform) << httplib::to_string(platform.error());
    EXPECT_EQ(platform->status, 200);
    EXPECT_EQ(Json::parse(platform->body), Json({ { "ok", true }, { "value", "linux" } }));

    // Setup has registered the central state by the time the address is printed.
    auto consent = invoke({ { "cmd", "get_policy_consent_status" }, { "args", Json::object() } });
    ASSERT_TRUE(consent);
    auto consent_body = Json::parse(consent->body);
    EXPECT_EQ(consent_body["ok"], true) << consent->body;
    EXPECT_EQ(consent_body["value"]["accepted"], false);

    auto unknown = invoke({ { "cmd", "Get_platform" }, { "args", Json::object() } });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(Json::parse(unknown->body), Json({ { "ok", false }, { "error", "Command Get_platform not found" } }));

    auto refused = invoke({ { "cmd", "get_platform" }, { "args", Json::object() } }, false);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status, 200);

    EXPECT_EQ(app.stop(std::chrono::seconds(60)), 0) << app.errors();
    // The exit ran as the tray's quit does: the worker was told of it in its log.
    auto worker_log = zolta::read_file(root / "data" / "com.quorvex.app" / "logs" / "worker.log").value_or("");
    EXPECT_NE(worker_log.find("[zolta] app exiting: terminating worker"), std::string::npos) << worker_log;
}

namespace {

// Calls a command over the browser transport of the address a start printed.
Json invoke_at(std::string const& printed_line, std::string const& command)
{
    auto url = printed_line.substr(std::string_view("Zolta UI: ").size());
    auto token = url.substr(url.find("token=") + 6);
    httplib::Client client("127.0.0.1", std::stoi(url.substr(std::string_view("http://127.0.0.1:").size())));
    client.set_read_timeout(std::chrono::seconds(30));
    auto reply = client.Post("/__bridge/invoke", { { "x-zolta-bridge-token", token } },
        Json { { "cmd", command }, { "args", Json::object() } }.dump(), "application/json");
    return reply ? Json::parse(reply->body, nullptr, false) : Json();
}

}

TEST(HeadlessApp, RestartsItselfWhenThePageAsksWithoutTheLinksOfItsLaunch)
{
    TempDir root;
    HeadlessApp app(root);
    ASSERT_TRUE(app.start({ "zolta://store/from-launch" }));
    auto line = app.first_line(std::chrono::seconds(60));
    ASSERT_TRUE(line.starts_with("Zolta UI: http://127.0.0.1:")) << line << "\n" << app.errors();
    EXPECT_EQ(invoke_at(line, "plugin:deep-link|get_current"),
        (Json { { "ok", true }, { "value", { "zolta://store/from-launch" } } }));

    // The exit runs, then the same process starts the program again: a new address with a new secret.
    EXPECT_EQ(invoke_at(line, "plugin:process|restart"), (Json { { "ok", true }, { "value", nullptr } }));
    auto again = app.first_line(std::chrono::seconds(60));
    ASSERT_TRUE(again.starts_with("Zolta UI: http://127.0.0.1:")) << again << "\n" << app.errors();
    EXPECT_NE(again, line);
    EXPECT_EQ(invoke_at(again, "plugin:deep-link|get_current"), (Json { { "ok", true }, { "value", nullptr } }))
        << "the link was routed by the first run";
    auto worker_log = zolta::read_file(root / "data" / "com.quorvex.app" / "logs" / "worker.log").value_or("");
    EXPECT_NE(worker_log.find("[zolta] app exiting: terminating worker"), std::string::npos) << worker_log;

    EXPECT_EQ(app.stop(std::chrono::seconds(60)), 0) << app.errors();
}
