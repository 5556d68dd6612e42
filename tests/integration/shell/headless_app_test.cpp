#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_over_browser_fixture.h"
#include "core/files.h"
#include "support/temp_dir.h"

extern char** environ;

using Json = nlohmann::json;

namespace {

// The built application started as a person would on a fresh machine: `quorvex-app --headless` with an empty
// home and data folder, its stand-ins found beside it in the build tree. Its standard error goes to a file of
// the given name in the root folder.
class HeadlessApp {
public:
    explicit HeadlessApp(TempDir const& root, std::string error_log_name = "stderr.txt")
        : m_root(root.path())
        , m_error_log(m_root / error_log_name)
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
    bool start(std::map<std::string, std::string> const& extra_variables = {}, std::vector<std::string> extra = {})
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
        for (auto const& [name, value] : extra_variables)
            variables[name] = value;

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
        std::string error_log = m_error_log.string();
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

    // Ends the application at once, unless it has ended already.
    void kill_now()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        wait_for_exit(std::chrono::seconds(30));
    }

    std::string errors() const { return zolta::read_file(m_error_log).value_or(""); }

    // Answers the exit status, or -1 when the process did not end normally in time.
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

private:
    std::filesystem::path m_root;
    std::filesystem::path m_error_log;
    pid_t m_pid { -1 };
    int m_output { -1 };
    int m_process { -1 };
};

// A loopback port that was free a moment ago, for a server whose port must be known before it starts.
int free_port()
{
    int const socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(socket);
    return port;
}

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
    auto unknown_with_list = invoke({ { "cmd", "nope" }, { "args", Json::array({ 1 }) } });
    ASSERT_TRUE(unknown_with_list);
    EXPECT_EQ(Json::parse(unknown_with_list->body), Json({ { "ok", false }, { "error", "Command nope not found" } }));

    auto refused = invoke({ { "cmd", "get_platform" }, { "args", Json::object() } }, false);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status, 200);

    EXPECT_EQ(app.stop(std::chrono::seconds(60)), 0) << app.errors();
    // The exit ran as the tray's quit does: the worker was told of it in its log.
    auto worker_log = zolta::read_file(root / "data" / "com.quorvex.app" / "logs" / "worker.log").value_or("");
    EXPECT_NE(worker_log.find("[zolta] app exiting: terminating worker"), std::string::npos) << worker_log;
}

namespace {

// The application started headless with the REST API and the AI API switched on, for the tests that quit with
// work in flight. Its sanitizer's leak scan is left out: a sanitized build scans every thread's memory as the
// process ends, which takes a second or more on a loaded machine, and that scan is no part of the application's
// exit, which these tests time. The other start and stop tests keep it.
class ApiApp {
public:
    explicit ApiApp(TempDir const& root)
        : m_root(root.path())
        , m_app(root)
    {
    }

    void start()
    {
        m_api_port = free_port();
        ASSERT_GT(m_api_port, 0);
        char const* sanitizer_options = std::getenv("ASAN_OPTIONS");
        std::string const without_leak_scan
            = (sanitizer_options && *sanitizer_options ? std::string(sanitizer_options) + ":" : "") + "detect_leaks=0";
        ASSERT_TRUE(m_app.start({ { "QUORVEX_API_PORT", std::to_string(m_api_port) }, { "ASAN_OPTIONS", without_leak_scan } }));
        auto line = m_app.first_line(std::chrono::seconds(60));
        ASSERT_TRUE(line.starts_with("Zolta UI: http://127.0.0.1:")) << line << "\n" << m_app.errors();
        auto url = line.substr(std::string_view("Zolta UI: ").size());
        m_token = url.substr(url.find("token=") + 6);
        m_ui_port = std::stoi(url.substr(std::string_view("http://127.0.0.1:").size()));

        for (char const* command : { "set_api_enabled", "set_ai_api_enabled" }) {
            auto enabled = invoke({ { "cmd", command }, { "args", { { "enabled", true } } } });
            ASSERT_TRUE(enabled && enabled->status == 200) << command;
        }
        httplib::Client api("127.0.0.1", m_api_port);
        api.set_read_timeout(std::chrono::seconds(60));
        bool serving = false;
        for (int attempt = 0; attempt < 200 && !serving; ++attempt) {
            auto health = api.Get("/api/v1/health");
            serving = health && health->status == 200;
            if (!serving)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(serving) << m_app.errors();
        auto const api_key = value_of("get_rest_api_info")["apiKey"];
        if (api_key.is_string()) {
            m_keyed = { { "x-api-key", api_key.get<std::string>() } };
            m_bearer = { { "Authorization", "Bearer " + api_key.get<std::string>() } };
        }
        auto const worker_url = value_of("get_worker_base_url");
        auto const worker_token = value_of("get_worker_token");
        ASSERT_TRUE(worker_url.is_string() && worker_token.is_string());
        m_worker_url = worker_url.get<std::string>();
        m_worker_token = worker_token.get<std::string>();
    }

    HeadlessApp& app() { return m_app; }
    std::string worker_log() const
    {
        return zolta::read_file(m_root / "data" / "com.quorvex.app" / "logs" / "worker.log").value_or("");
    }
    int api_port() const { return m_api_port; }
    httplib::Headers const& keyed() const { return m_keyed; }
    httplib::Headers const& bearer() const { return m_bearer; }

    // Each call on a connection of its own, as the page's calls that wait for long are.
    httplib::Result invoke(Json const& body) const
    {
        httplib::Client client("127.0.0.1", m_ui_port);
        client.set_read_timeout(std::chrono::seconds(60));
        return client.Post("/__bridge/invoke", { { "x-zolta-bridge-token", m_token } }, body.dump(), "application/json");
    }

    Json value_of(char const* command) const
    {
        auto reply = invoke({ { "cmd", command }, { "args", Json::object() } });
        return reply ? Json::parse(reply->body, nullptr, false)["value"] : Json();
    }

    // A streamed gateway chat with the given message, on a connection of its own; waits for its answer.
    void stream_chat(std::string const& message, std::function<void(std::string_view)> on_piece = {}) const
    {
        httplib::Client client("127.0.0.1", m_api_port);
        client.set_read_timeout(std::chrono::seconds(60));
        httplib::Request chat;
        chat.method = "POST";
        chat.path = "/v1/chat/completions";
        chat.headers = m_bearer;
        chat.set_header("Content-Type", "application/json");
        chat.body = Json({ { "model", "standin-chat" }, { "stream", true },
            { "messages", { { { "role", "user" }, { "content", message } } } } })
                        .dump();
        chat.content_receiver = [&](char const* data, std::size_t size, std::uint64_t, std::uint64_t) {
            if (on_piece)
                on_piece(std::string_view(data, size));
            return true;
        };
        (void)client.send(chat);
    }

    // Waits until the worker's answer to `path` (a list under `member`) holds `count` entries that `counts`
    // accepts; answers how many it last held.
    std::size_t wait_for_worker_list(char const* path, char const* member, std::size_t count,
        std::function<bool(Json const&)> const& counts) const
    {
        httplib::Client worker(m_worker_url);
        std::size_t held = 0;
        for (int attempt = 0; attempt < 400 && held < count; ++attempt) {
            auto reply = worker.Get(path, { { "x-quorvex-worker-token", m_worker_token } });
            held = 0;
            if (reply && reply->status == 200) {
                for (auto const& entry : Json::parse(reply->body, nullptr, false).value(member, Json::array()))
                    held += counts(entry) ? 1 : 0;
            }
            if (held < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return held;
    }

    // Quits as SIGTERM does and expects a whole exit without the exit's last net; answers how long it took.
    std::chrono::steady_clock::duration quit()
    {
        auto const began = std::chrono::steady_clock::now();
        EXPECT_EQ(m_app.stop(std::chrono::seconds(20)), 0) << m_app.errors();
        auto const took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(m_app.errors().find("app exit: still not finished"), std::string::npos) << m_app.errors();
        auto const log = worker_log();
        EXPECT_NE(log.find("[zolta] app exiting: terminating worker"), std::string::npos) << log;
        return took;
    }

    // As quit, and expects the exit to take less than `limit`.
    void expect_quit_within(std::chrono::milliseconds limit) { EXPECT_LT(quit(), limit) << m_app.errors(); }

private:
    std::filesystem::path m_root;
    HeadlessApp m_app;
    int m_api_port { -1 };
    int m_ui_port { -1 };
    std::string m_token;
    httplib::Headers m_keyed;
    httplib::Headers m_bearer;
    std::string m_worker_url;
    std::string m_worker_token;
};

}

TEST(HeadlessApp, QuitsPromptlyWithRunsInFlight)
{
    TempDir root;
    auto const flows = root / "data" / "com.quorvex.app" / "flows";
    std::filesystem::create_directories(flows);
    Json const hang_nodes = Json::array({ { { "id", "wait" }, { "type", "standin_hang" } } });
    ASSERT_TRUE(zolta::write_file_in_place(flows / "hangs.json", Json({ { "id", "hangs" }, { "nodes", hang_nodes } }).dump()));
    ApiApp app(root);
    ASSERT_NO_FATAL_FAILURE(app.start());

    // Runs that never end by themselves: synchronous and streamed REST runs, flow runs and live image batches
    // started from the interface, and gateway chats.
    std::vector<std::future<void>> in_flight;
    // The futures of std::async wait for their calls when they go, and only the application's end ends these
    // calls: a step that fails ends the application before they are waited for.
    struct EndFirst {
        ApiApp& app;
        ~EndFirst() { app.app().kill_now(); }
    } const end_first { app };
    for (int index = 0; index < 6; ++index) {
        for (char const* route : { "/api/v1/flows/hangs/run", "/api/v1/flows/hangs/stream" }) {
            in_flight.push_back(std::async(std::launch::async, [api_port = app.api_port(), route, keyed = app.keyed()] {
                httplib::Client client("127.0.0.1", api_port);
                client.set_read_timeout(std::chrono::seconds(60));
                (void)client.Post(route, keyed, "{}", "application/json");
            }));
        }
        in_flight.push_back(std::async(std::launch::async, [&app, index, hang_nodes] {
            (void)app.invoke({ { "cmd", "run_workflow_json" },
                { "args", { { "flowJson", { { "id", "hangs" }, { "nodes", hang_nodes } } },
                              { "runId", "hang-" + std::to_string(index) } } } });
        }));
        in_flight.push_back(std::async(std::launch::async, [&app, &root] {
            (void)app.invoke({ { "cmd", "run_image_workflow_batch_live" },
                { "args", { { "request", { { "prompts", { "#standin:hang a lighthouse" } },
                                              { "saveDir", (root / "out").string() } } } } } });
        }));
    }
    // Streamed gateway chats whose answer stops after its first frame: each has its first bytes before the quit.
    std::vector<std::future<bool>> chats_streaming;
    for (int index = 0; index < 3; ++index) {
        auto streaming = std::make_shared<std::promise<bool>>();
        chats_streaming.push_back(streaming->get_future());
        in_flight.push_back(std::async(std::launch::async, [&app, streaming] {
            bool first = true;
            app.stream_chat("wait #standin:hang_after=1", [&](std::string_view piece) {
                if (piece.find("chat.completion.chunk") != std::string_view::npos && std::exchange(first, false))
                    streaming->set_value(true);
            });
            if (first)
                streaming->set_value(false);
        }));
    }
    // Streamed gateway chats whose worker holds back even the head of its answer.
    for (int index = 0; index < 3; ++index)
        in_flight.push_back(std::async(std::launch::async, [&app] { app.stream_chat("wait #standin:head_delay_ms=60000"); }));
    for (auto& chat : chats_streaming) {
        ASSERT_EQ(chat.wait_for(std::chrono::seconds(30)), std::future_status::ready) << app.app().errors();
        ASSERT_TRUE(chat.get()) << "a gateway chat ended before its first chunk";
    }

    // Wait until the worker has them all: its run list shows every flow run as running, and every chat made a
    // chat job there.
    auto const running = app.wait_for_worker_list("/runner/runs", "runs", 18, [](Json const& run) { return run.value("status", "") == "running"; });
    ASSERT_GE(running, 18u) << app.app().errors() << app.worker_log();
    ASSERT_GE(app.wait_for_worker_list("/v1/chat/jobs", "data", 6, [](Json const&) { return true; }), 6u)
        << app.app().errors() << app.worker_log();

    // Generous beside the second that a quit takes with a waiting chat alone (below): a sanitized process with
    // this much in flight ends more slowly on a loaded machine. A wait that held the exit would show as the
    // exit's last net, which speaks up at 2.5 s.
    app.expect_quit_within(std::chrono::seconds(3));
    for (auto& call : in_flight)
        EXPECT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(HeadlessApp, QuitsWithinASecondWhileAStreamedChatWaitsForTheWorkersHead)
{
    // An exit held by the wait ends through the exit's last net, at 2.5 s, every time. A sanitized process on a
    // loaded machine can pass the second by a few milliseconds once, so a slow quit is tried again on a fresh
    // start before it counts.
    constexpr int ATTEMPTS = 2;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        TempDir root;
        ApiApp app(root);
        ASSERT_NO_FATAL_FAILURE(app.start());
        auto chat = std::async(std::launch::async, [&app] { app.stream_chat("wait #standin:head_delay_ms=60000"); });
        ASSERT_GE(app.wait_for_worker_list("/v1/chat/jobs", "data", 1, [](Json const&) { return true; }), 1u)
            << app.app().errors();
        auto const took = app.quit();
        EXPECT_EQ(chat.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        if (took < std::chrono::seconds(1))
            return;
        if (attempt == ATTEMPTS)
            ADD_FAILURE() << "the quit took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms\n" << app.app().errors();
    }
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
    ASSERT_TRUE(app.start({}, { "zolta://store/from-launch" }));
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

namespace {

constexpr std::string_view INTERFACE_LINE_PREFIX = "Zolta UI: http://127.0.0.1:";

std::filesystem::path app_data_of(TempDir const& root)
{
    return root / "data" / "com.quorvex.app";
}

// The stand-in workers (of this build) that run for the application data folder under `root`: the worker
// inherits the application's environment, data folder included.
std::size_t workers_running_for(TempDir const& root)
{
    auto const worker = std::filesystem::path(ZOLTA_BUILD_DIR) / "worker-bin" / "quorvex-worker";
    auto const data_variable = "XDG_DATA_HOME=" + (root / "data").string();
    std::size_t found = 0;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator("/proc", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        std::error_code link_error;
        auto executable = std::filesystem::read_symlink(entry->path() / "exe", link_error);
        if (link_error || executable != worker)
            continue;
        auto environment = zolta::read_file(entry->path() / "environ").value_or("");
        for (std::size_t start = 0; start < environment.size();) {
            auto end = environment.find('\0', start);
            if (environment.compare(start, end - start, data_variable) == 0)
                ++found;
            start = end == std::string::npos ? environment.size() : end + 1;
        }
    }
    return found;
}

// The worker log has no signal for its lines, so the test reads it until the line is there.
bool wait_for_worker_log(TempDir const& root, std::string_view text)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (zolta::read_file(app_data_of(root) / "logs" / "worker.log").value_or("").find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::size_t occurrences(std::string const& text, std::string_view part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// How long the program takes to start and end at once: with a data folder that cannot be created, it ends at
// its claim on the folder, the first thing it does. A sanitized build spends a second or more on a loaded
// machine before it gets there, which the hand-over's own time is counted beyond.
std::chrono::steady_clock::duration time_to_start_and_end(TempDir const& root)
{
    EXPECT_TRUE(zolta::write_file_in_place(root / "a-file", ""));
    HeadlessApp app(root, "baseline-stderr.txt");
    auto const began = std::chrono::steady_clock::now();
    EXPECT_TRUE(app.start({ { "XDG_DATA_HOME", (root / "a-file" / "data").string() } }));
    EXPECT_EQ(app.wait_for_exit(std::chrono::seconds(60)), 1) << app.errors();
    return std::chrono::steady_clock::now() - began;
}

struct LaterLaunch {
    int status { -1 };
    std::string line;
    std::chrono::steady_clock::duration took {};
};

// A later `quorvex-app --headless {links}` on the same data folder, timed from its start to its end.
LaterLaunch launch_later(TempDir const& root, std::map<std::string, std::string> const& variables,
    std::vector<std::string> links)
{
    HeadlessApp later(root, "later-stderr.txt");
    auto const began = std::chrono::steady_clock::now();
    EXPECT_TRUE(later.start(variables, std::move(links)));
    LaterLaunch launched;
    launched.line = later.first_line(std::chrono::seconds(60));
    launched.status = later.wait_for_exit(std::chrono::seconds(60));
    launched.took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(launched.status, 0) << later.errors();
    return launched;
}

long long milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// What a killed instance leaves in its data folder: the lock file and a bound socket nobody listens on.
void leave_what_a_crash_leaves(std::filesystem::path const& folder)
{
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(zolta::write_file_in_place(folder / "instance.lock", ""));
    int const stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto const path = (folder / "instance.sock").string();
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
}

}

// One application per data folder: a later launch with links hands them over to the instance running there,
// which routes them as the desktop does (a store link, and a sign-in callback that meets its pending sign-in),
// and ends at once, printing the running instance's interface line. No second worker ever starts.
TEST(HeadlessApp, ALaterLaunchHandsItsLinksToTheRunningInstanceAndEnds)
{
    TempDir root;
    // A crashed instance's lock file and socket do not keep the next start from running.
    leave_what_a_crash_leaves(app_data_of(root));
    // The system browser that a sign-in opens, and an account server that refuses every connection.
    std::filesystem::create_directories(root / "bin");
    ASSERT_TRUE(zolta::write_file_in_place(root / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n"));
    std::filesystem::permissions(root / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    std::map<std::string, std::string> const variables {
        { "PATH", (root / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") },
        { "ZOLTA_ACCOUNT_API_URL", "http://127.0.0.1:" + std::to_string(free_port()) },
    };

    HeadlessApp first(root);
    ASSERT_TRUE(first.start(variables));
    auto const line = first.first_line(std::chrono::seconds(60));
    ASSERT_TRUE(line.starts_with(INTERFACE_LINE_PREFIX)) << line << "\n" << first.errors();
    auto const url = line.substr(std::string_view("Zolta UI: ").size());
    EventStreamReader events(static_cast<std::uint16_t>(std::stoi(url.substr(std::string_view("http://127.0.0.1:").size()))),
        url.substr(url.find("token=") + 6));
    ASSERT_TRUE(events.wait_connected());
    ASSERT_TRUE(wait_for_worker_log(root, "worker healthy at")) << first.errors();
    // A sign-in started in the interface waits for its callback link.
    auto const sign_in = invoke_at(line, "login_google_start");
    ASSERT_EQ(sign_in["ok"], true) << sign_in.dump();
    auto const sign_in_address = sign_in["value"].get<std::string>();
    auto const state = sign_in_address.substr(sign_in_address.find("state=") + 6);

    // Each launch is timed against a start that ends at once, made just before it, and the pair whose
    // difference is least counts: the other tests that share the machine slow both alike, and a moment of load
    // that falls on one pair does not count as the hand-over's.
    std::vector<std::string> timings;
    auto least = std::chrono::steady_clock::duration::max();
    for (auto const& links : std::vector<std::vector<std::string>> {
             { "zolta://store/abc", "zolta://auth/callback?state=" + state + "&token=t" },
             { "zolta://login" },
             { "zolta://store/abc" } }) {
        auto const alone = time_to_start_and_end(root);
        auto const later = launch_later(root, variables, links);
        EXPECT_EQ(later.line, line);
        least = std::min(least, later.took - alone);
        timings.push_back(std::to_string(milliseconds(later.took)) + " ms against " + std::to_string(milliseconds(alone)) + " ms");
    }
    EXPECT_LT(least, std::chrono::seconds(1)) << testing::PrintToString(timings);

    // The running instance routed the links to its page.
    EXPECT_TRUE(events.wait_until([](std::vector<std::string> const& lines) {
        bool store = false;
        bool sign_in_processing = false;
        bool open_login = false;
        for (auto const& data : lines) {
            auto message = Json::parse(data, nullptr, false);
            store = store || (message["event"] == "zolta-open-store" && message["payload"] == "abc");
            sign_in_processing = sign_in_processing || message["event"] == "zolta-login-processing";
            open_login = open_login || message["event"] == "zolta-open-login";
        }
        return store && sign_in_processing && open_login;
    })) << testing::PrintToString(events.data_lines());
    auto const worker_log = zolta::read_file(app_data_of(root) / "logs" / "worker.log").value_or("");
    EXPECT_EQ(occurrences(worker_log, "spawned worker"), 1u) << worker_log;
    EXPECT_EQ(workers_running_for(root), 1u);

    EXPECT_EQ(first.stop(std::chrono::seconds(60)), 0) << first.errors();
    EXPECT_FALSE(std::filesystem::exists(app_data_of(root) / "instance.sock"));
}

// A data folder whose lock another process holds while nothing answers on its socket: the launch does not start
// a second application beside it, and says why.
TEST(HeadlessApp, ALaunchOnAFolderHeldByAnInstanceThatDoesNotAnswerDoesNotStart)
{
    TempDir root;
    std::filesystem::create_directories(app_data_of(root));
    std::filesystem::permissions(app_data_of(root), std::filesystem::perms::owner_all);
    int const held = ::open((app_data_of(root) / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    HeadlessApp app(root);
    ASSERT_TRUE(app.start({}, { "zolta://store/abc" }));
    auto const line = app.first_line(std::chrono::seconds(60));
    auto const status = app.wait_for_exit(std::chrono::seconds(60));
    ::close(held);
    EXPECT_EQ(line, "");
    EXPECT_EQ(status, 1) << app.errors();
    EXPECT_NE(app.errors().find("already runs on the data folder"), std::string::npos) << app.errors();
    // Nothing of an application started: no worker, no log, no settings.
    EXPECT_FALSE(std::filesystem::exists(app_data_of(root) / "logs"));
    EXPECT_FALSE(std::filesystem::exists(app_data_of(root) / "quorvex-settings.json"));
}
