#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "shell/platform_info.h"
#include "support/standin_update_server.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"
#include "worker/captured_process.h"

extern char** environ;

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The desktop window end to end: the application runs on a virtual display (Xvfb) with a session bus of its
// own, and the test drives it through the test-only control channel on its standard input and output. The
// outer test starts `xvfb-run -a dbus-run-session -- <this program>` for the inner one, which does the work.

namespace {

constexpr char const* INNER_VARIABLE = "ZOLTA_DESKTOP_SMOKE_INNER";

std::optional<std::filesystem::path> find_in_path(std::string_view program)
{
    char const* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        auto colon = folders.find(':');
        std::filesystem::path candidate = std::filesystem::path(folders.substr(0, colon)) / program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        folders = colon == std::string_view::npos ? std::string_view {} : folders.substr(colon + 1);
    }
    return std::nullopt;
}

std::filesystem::path application_path()
{
    return std::filesystem::path(ZOLTA_BUILD_DIR) / "quorvex-app";
}

// The environment of this process with some variables replaced (or, with nothing, removed).
std::vector<std::string> environment_with(std::map<std::string, std::optional<std::string>> const& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        if (!changes.contains(std::string(text.substr(0, text.find('=')))))
            entries.emplace_back(text);
    }
    for (auto const& [name, value] : changes) {
        if (value)
            entries.push_back(name + "=" + *value);
    }
    return entries;
}

// The application as a child process whose standard input and output the test holds.
class AppProcess {
public:
    AppProcess(std::vector<std::string> argv, std::vector<std::string> const& environment,
        std::filesystem::path const& log)
    {
        int input[2], output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> arguments, variables;
        for (auto& argument : argv)
            arguments.push_back(argument.data());
        arguments.push_back(nullptr);
        for (auto const& variable : environment)
            variables.push_back(const_cast<char*>(variable.c_str()));
        variables.push_back(nullptr);
        if (posix_spawn(&m_pid, arguments[0], &actions, nullptr, arguments.data(), variables.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        m_input = input[1];
        m_output = output[0];
    }

    ~AppProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : { m_input, m_output }) {
            if (fd >= 0)
                close(fd);
        }
    }

    bool started() const { return m_pid > 0; }

    void signal(int number) const
    {
        if (m_pid > 0)
            ::kill(m_pid, number);
    }

    void send(std::string const& command)
    {
        std::string line = command + "\n";
        ASSERT_EQ(::write(m_input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The rest of the first report line that starts with `word` (other lines are kept for the failure message).
    std::optional<std::string> wait_for(std::string_view word, std::chrono::milliseconds patience = EVENT_PATIENCE)
    {
        auto prefix = "zolta-test: " + std::string(word);
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (true) {
            while (true) {
                auto newline = m_buffer.find('\n');
                if (newline == std::string::npos)
                    break;
                auto line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                m_seen += line + "\n";
                if (line == prefix)
                    return std::string();
                if (line.starts_with(prefix + " "))
                    return line.substr(prefix.size() + 1);
            }
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd entry { m_output, POLLIN, 0 };
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            auto received = read(m_output, chunk, sizeof(chunk));
            if (received <= 0)
                return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(received));
        }
    }

    Json ask_json(std::string const& command, std::string_view word)
    {
        send(command);
        auto answer = wait_for(word);
        if (!answer)
            return Json();
        return Json::parse(*answer, nullptr, false);
    }

    // The exit status once the program has ended by itself.
    std::optional<int> wait_for_exit(std::chrono::milliseconds patience = EVENT_PATIENCE)
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t ended = waitpid(m_pid, &status, WNOHANG);
            if (ended == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // Its output closes when it ends, which wakes this wait; a closed pipe is ready at once.
            pollfd entry { m_output, POLLIN, 0 };
            char chunk[4096];
            if (poll(&entry, 1, 100) > 0) {
                auto received = read(m_output, chunk, sizeof(chunk));
                if (received > 0)
                    m_buffer.append(chunk, static_cast<std::size_t>(received));
            }
        }
        return std::nullopt;
    }

    std::string const& seen() const { return m_seen; }

private:
    pid_t m_pid { -1 };
    int m_input { -1 };
    int m_output { -1 };
    std::string m_buffer;
    std::string m_seen;
};

class DesktopSmoke : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A command sent to an application that has just died must fail the test, not end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        for (auto const* folder : { "home", "data", "config", "cache", "run" })
            std::filesystem::create_directories(temp / folder);
        std::filesystem::permissions(temp / "run", std::filesystem::perms::owner_all);
        // GTK, fontconfig and WebKit keep allocations until the process ends by design; leak reports at exit
        // would be theirs, not the application's.
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        environment = environment_with({
            { "HOME", (temp / "home").string() },
            { "XDG_DATA_HOME", (temp / "data").string() },
            { "XDG_CONFIG_HOME", (temp / "config").string() },
            { "XDG_CACHE_HOME", (temp / "cache").string() },
            { "XDG_RUNTIME_DIR", (temp / "run").string() },
            { "ZOLTA_TEST_HOOKS", "1" },
            { "ASAN_OPTIONS", asan.empty() ? "detect_leaks=0" : asan + ":detect_leaks=0" },
            { "UBSAN_OPTIONS", "print_stacktrace=1" },
            { "NO_AT_BRIDGE", "1" },
            { "GDK_BACKEND", "x11" },
            { "WAYLAND_DISPLAY", std::nullopt },
            { INNER_VARIABLE, std::nullopt },
        });
    }

    // A later launch of the application, which should hand over and end.
    int launch_again(std::vector<std::string> arguments)
    {
        zolta::CapturedProcessRequest request;
        request.argv = { application_path().string() };
        request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
        for (auto const& entry : environment) {
            auto equals = entry.find('=');
            request.extra_environment.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
        }
        request.time_limit = EVENT_PATIENCE;
        auto result = zolta::run_captured_process(request);
        if (!result) {
            ADD_FAILURE() << "the second launch did not end: " << result.error().detail;
            return -1;
        }
        EXPECT_EQ(result->standard_output, "");
        return result->exit_status;
    }

    TempDir temp;
    std::vector<std::string> environment;
};

// Runs one test of this program again inside a virtual display with a session bus of its own, and checks
// that it passed there.
void run_inside_virtual_display(std::string const& test_name)
{
#ifndef ZOLTA_DESKTOP_SHELL_BUILT
    GTEST_SKIP() << "this build has no desktop window (GTK and WebKitGTK development packages missing)";
#endif
    auto xvfb_run = find_in_path("xvfb-run");
    auto dbus_run_session = find_in_path("dbus-run-session");
    if (!xvfb_run || !dbus_run_session)
        GTEST_SKIP() << "xvfb-run and dbus-run-session are needed (scripts/install-deps.sh installs them)";
    ASSERT_TRUE(std::filesystem::exists(application_path())) << application_path();

    zolta::CapturedProcessRequest request;
    request.argv = { xvfb_run->string(), "-a", "-s", "-screen 0 1280x800x24", dbus_run_session->string(), "--",
        std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=DesktopSmoke." + test_name };
    request.extra_environment = { { INNER_VARIABLE, "1" } };
    // The inner run waits for each of its steps as long as this test program may run.
    request.time_limit = EVENT_PATIENCE;
    auto result = zolta::run_captured_process(request);
    ASSERT_TRUE(result) << "the run under Xvfb did not end: " << result.error().detail;
    EXPECT_EQ(result->exit_status, 0) << result->standard_output << result->standard_error;
    EXPECT_NE(result->standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << result->standard_output;
}

// The application's last own line in the worker log of a data folder.
std::string last_worker_log_line(std::filesystem::path const& data)
{
    auto worker_log = zolta::read_file(data / "com.quorvex.app" / "logs" / "worker.log").value_or("");
    auto last_own_line = worker_log.rfind("[zolta] ");
    if (last_own_line == std::string::npos)
        return worker_log;
    return worker_log.substr(last_own_line, worker_log.find('\n', last_own_line) - last_own_line);
}

TEST_F(DesktopSmoke, WindowBridgeEventsCloseAndSecondLaunch)
{
    if (std::getenv(INNER_VARIABLE) == nullptr)
        return run_inside_virtual_display("WindowBridgeEventsCloseAndSecondLaunch");

    // The updater talks to the stand-in update server and trusts its key.
    auto update_server = StandinUpdateServer::start();
    ASSERT_TRUE(update_server) << update_server.error();
    environment.push_back("ZOLTA_TEST_UPDATE_ENDPOINT=" + (*update_server)->endpoint());
    environment.push_back("ZOLTA_UPDATER_PUBLIC_KEY=" + (*update_server)->public_key());

    auto log = temp / "first-instance.log";
    // A link given to the first launch is routed once setup is done and the page asks for it.
    AppProcess app({ application_path().string(), "zolta://store/at-first-launch" }, environment, log);
    ASSERT_TRUE(app.started());
    auto fail_with_output
        = [&] { return "reports:\n" + app.seen() + "standard error:\n" + zolta::read_file(log).value_or(""); };

    ASSERT_TRUE(app.wait_for("loaded")) << fail_with_output();
    auto state = app.ask_json("state", "state");
    // Whether the page has asked for the launch's links yet depends on how far its start has come.
    state.erase("launchLinksRouted");
    EXPECT_EQ(state,
        (Json { { "visible", true }, { "title", "Zolta" }, { "width", 800 }, { "height", 600 },
            { "uri", "zolta-ui://app/index.html" }, { "routedLaunches", 0 } }))
        << fail_with_output();
    EXPECT_EQ(app.ask_json(R"(call {"cmd":"plugin:deep-link|get_current","args":{}})", "call"),
        (Json { { "ok", true }, { "value", { "zolta://store/at-first-launch" } } }))
        << fail_with_output();
    EXPECT_EQ(app.ask_json("state", "state")["launchLinksRouted"], true) << fail_with_output();

    // The window's updater finds the stand-in's release and downloads its package, checked against its key.
    ASSERT_TRUE((*update_server)->publish({ { "version", "0.4.0" }, { "notes", "Mới" },
        { "packages",
            { { "linux-" + std::string(zolta::shell::build_arch()) + "-folder",
                { { "files", { { { "path", "quorvex-app" }, { "content", "new" }, { "executable", true } } } } } } } } }));
    auto found = app.ask_json(R"(call {"cmd":"plugin:updater|check","args":{}})", "call");
    EXPECT_EQ(found["ok"], true) << found.dump() << fail_with_output();
    EXPECT_EQ(found["value"]["version"], "0.4.0") << found.dump();
    EXPECT_EQ(found["value"]["currentVersion"], "0.3.15") << found.dump();
    auto downloaded = app.ask_json(R"(call {"cmd":"plugin:updater|download","args":{"progressEvent":"updater-progress-1"}})", "call");
    EXPECT_EQ(downloaded, (Json { { "ok", true }, { "value", nullptr } })) << fail_with_output();

    // Commands travel as script messages with replies, through the bridge and its checks.
    EXPECT_EQ(app.ask_json(R"(call {"cmd":"get_build_arch","args":{}})", "call"),
        (Json { { "ok", true }, { "value", zolta::shell::build_arch() } }))
        << fail_with_output();
    EXPECT_EQ(app.ask_json(R"(call {"cmd":"no_such_command","args":{}})", "call"),
        (Json { { "ok", false }, { "error", "Command no_such_command not found" } }));
    EXPECT_EQ(app.ask_json(R"(call {"cmd":"plugin:window|set_title","args":{"title":"x"}})", "call"),
        (Json { { "ok", false }, { "error", "window.set_title not allowed" } }));
    // A message nested past the JSON reader's limit is refused in the transport's own reply, as a message of
    // another shape is, and the window goes on answering. (The page's own engine gives up on messages some tens
    // of thousands of levels deep before they reach the transport.)
    auto const deep = std::string(10'000, '[') + std::string(10'000, ']');
    EXPECT_EQ(app.ask_json(R"(call {"cmd":"get_build_arch","args":{"extra":)" + deep + "}}", "call"),
        (Json { { "ok", false }, { "error", R"(A bridge message is {"cmd": name, "args": {...}})" } }))
        << fail_with_output();
    EXPECT_EQ(app.ask_json(R"(call {"cmd":"get_build_arch","args":{}})", "call")["ok"], true) << fail_with_output();

    // An event the page sends goes through the application's event hub and comes back to the page.
    app.send("watch zolta-smoke");
    ASSERT_TRUE(app.wait_for("watching")) << fail_with_output();
    EXPECT_EQ(app.ask_json(R"(call {"cmd":"plugin:event|emit","args":{"event":"zolta-smoke","payload":{"n":[1,"ü"]}}})",
                  "call"),
        (Json { { "ok", true }, { "value", nullptr } }));
    auto event = app.ask_json("wait zolta-smoke", "event");
    EXPECT_EQ(event["event"], "zolta-smoke");
    EXPECT_EQ(event["payload"], (Json { { "n", { 1, "ü" } } })) << event.dump();

    // The window keeps to the application's own pages (a script's navigation never reaches the system's browser).
    for (auto const* elsewhere : { "https://example.com/elsewhere", "zolta-ui://elsewhere/index.html" }) {
        app.send(std::string("navigate ") + elsewhere);
        EXPECT_EQ(app.wait_for("refused"), elsewhere) << fail_with_output();
    }
    EXPECT_EQ(app.ask_json("state", "state")["uri"], "zolta-ui://app/index.html");

    // The window shows the interface, not a blank page.
    auto screenshot_path = std::filesystem::path(ZOLTA_BUILD_DIR) / "desktop-smoke.png";
    auto screenshot = app.ask_json("screenshot " + screenshot_path.string(), "screenshot");
    EXPECT_GE(screenshot.value("colours", 0), 16) << screenshot.dump();
    EXPECT_GT(screenshot.value("textLength", 0), 0) << screenshot.dump();
    EXPECT_TRUE(std::filesystem::exists(screenshot_path));

    // Closing hides the window and keeps the application running.
    app.send("close");
    ASSERT_TRUE(app.wait_for("window hidden")) << fail_with_output();
    EXPECT_EQ(app.ask_json("state", "state")["visible"], false);

    // A second launch without a link shows the running instance's window and ends.
    EXPECT_EQ(launch_again({}), 0);
    ASSERT_TRUE(app.wait_for("window shown")) << fail_with_output();
    EXPECT_EQ(app.ask_json("state", "state")["visible"], true);

    // A second launch with a link has the running instance route it.
    app.send("close");
    ASSERT_TRUE(app.wait_for("window hidden")) << fail_with_output();
    app.send("watch zolta-open-store");
    ASSERT_TRUE(app.wait_for("watching"));
    EXPECT_EQ(launch_again({ "zolta://store/abc" }), 0);
    ASSERT_TRUE(app.wait_for("window shown")) << fail_with_output();
    auto opened = app.ask_json("wait zolta-open-store", "event");
    EXPECT_EQ(opened["payload"], "abc") << opened.dump();
    EXPECT_EQ(app.ask_json("state", "state")["routedLaunches"], 1);

    // A restart runs the program again in the same process: the page loads anew in a fresh instance, and
    // finds what it kept in its local storage.
    app.send("remember kept across runs");
    ASSERT_TRUE(app.wait_for("remembered")) << fail_with_output();
    app.send(R"(call {"cmd":"plugin:process|restart","args":{}})");
    ASSERT_TRUE(app.wait_for("loaded")) << fail_with_output();
    EXPECT_EQ(app.ask_json("state", "state")["routedLaunches"], 0);
    EXPECT_EQ(app.ask_json("recall", "recalled"), "kept across runs");
    // The restarted program was not given the first launch's link again.
    EXPECT_EQ(app.ask_json(R"(call {"cmd":"plugin:deep-link|get_current","args":{}})", "call"),
        (Json { { "ok", true }, { "value", nullptr } }));
    EXPECT_EQ(app.ask_json("state", "state")["launchLinksRouted"], false);

    // The tray's "quit" ends the application with status 0 and leaves no hand-over socket behind.
    app.send("tray quit");
    EXPECT_EQ(app.wait_for_exit(), 0) << fail_with_output();
    EXPECT_FALSE(std::filesystem::exists(temp / "data" / "com.quorvex.app" / "instance.sock"));
    // The exit sequence ran: its last word in the worker log is the exit line.
    auto worker_log = zolta::read_file(temp / "data" / "com.quorvex.app" / "logs" / "worker.log").value_or("");
    auto last_own_line = worker_log.rfind("[zolta] ");
    ASSERT_NE(last_own_line, std::string::npos) << worker_log;
    EXPECT_EQ(worker_log.substr(last_own_line, worker_log.find('\n', last_own_line) - last_own_line),
        "[zolta] app exiting: terminating worker")
        << worker_log;

    // The page's storage stays with the application's data, private to the user.
    struct stat storage { };
    ASSERT_EQ(stat((temp / "data" / "com.quorvex.app" / "webview").c_str(), &storage), 0);
    EXPECT_EQ(storage.st_mode & 0777, 0700u);
}

TEST_F(DesktopSmoke, SigtermQuitsLikeTheTray)
{
    if (std::getenv(INNER_VARIABLE) == nullptr)
        return run_inside_virtual_display("SigtermQuitsLikeTheTray");

    auto log = temp / "instance.log";
    AppProcess app({ application_path().string() }, environment, log);
    ASSERT_TRUE(app.started());
    auto fail_with_output
        = [&] { return "reports:\n" + app.seen() + "standard error:\n" + zolta::read_file(log).value_or(""); };
    ASSERT_TRUE(app.wait_for("loaded")) << fail_with_output();

    // A desktop session's logout sends SIGTERM: the application quits as the tray's "quit" does.
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_for_exit(), 0) << fail_with_output();
    EXPECT_EQ(last_worker_log_line(temp / "data"), "[zolta] app exiting: terminating worker") << fail_with_output();
}

}
