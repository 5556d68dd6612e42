/*
 * Runs the built application in a throwaway home folder and talks to it as its web page would. The
 * start prepares the folders and environment, launches the program, and reads the port and token
 * from its first output line; invoke depends on both. Each command or health check opens its own
 * connection. The session owns the folder and the process, so dropping it stops the application
 * and removes its data.
 */
#include "support/app_session.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "state/app_paths.h"
#include "support/load_driver.h"

namespace zolta::bench {

namespace fs = std::filesystem;

// An unknown argument, or --build-dir as the last word with no value, prints the usage and gives
// nothing back.
std::optional<BenchArguments> read_bench_arguments(int argc, char** argv)
{
    BenchArguments arguments;
    std::optional<fs::path> build_dir;
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "--quick") {
            arguments.quick = true;
        } else if (argument == "--smoke") {
            // Smoke implies quick, so code that only looks at `quick` also takes the short path.
            arguments.quick = true;
            arguments.smoke = true;
        } else if (argument == "--build-dir" && index + 1 < argc) {
            build_dir = argv[++index];
        } else {
            std::fprintf(stderr, "usage: %s [--quick | --smoke] [--build-dir DIR]\n", argv[0]);
            return std::nullopt;
        }
    }
    if (!build_dir) {
        auto executable = current_executable_path();
        if (!executable)
            return std::nullopt;
        // The program sits one folder below the tree's root: TREE/bench/program leads to TREE.
        build_dir = executable->parent_path().parent_path();
    }
    arguments.tree.root = *build_dir;
    return arguments;
}

ScratchFolder::ScratchFolder()
{
    // mkdtemp replaces the six X characters in place, so the text must be writable and afterwards
    // holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "zolta-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    m_path = pattern;
}

ScratchFolder::~ScratchFolder()
{
    // The overload with an error code does not report failures by throwing, which would end the
    // program from a destructor.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

Result<std::unique_ptr<AppSession>> AppSession::start(BuildTree const& tree, std::uint16_t rest_port,
    std::chrono::milliseconds patience, std::optional<std::string> const& open_file_limits)
{
    // Built first so that an early return cleans up by itself. The program member is declared
    // after the folder and is therefore destroyed before it: the application is stopped before its
    // files go.
    std::unique_ptr<AppSession> session(new AppSession());
    auto const& root = session->m_folder.path();
    fs::create_directories(root / "home");
    fs::create_directories(root / "data");
    fs::create_directories(root / "config");
    // The port was bound a moment ago and released, so connections to it should be refused at
    // once.
    auto closed_port = TRY(free_loopback_port());
    // Inherited variables with these prefixes are dropped first and the values listed here are
    // added afterwards, so the new QUORVEX_ and XDG_ entries survive. Without the display
    // variables the application cannot reach the user's desktop.
    auto environment = environment_with(
        {
            { "HOME", (root / "home").string() },
            { "XDG_DATA_HOME", (root / "data").string() },
            { "XDG_CONFIG_HOME", (root / "config").string() },
            { "QUORVEX_API_PORT", std::to_string(rest_port) },
            { "ZOLTA_ACCOUNT_API_URL", fmt::format("http://127.0.0.1:{}", closed_port) },
        },
        { "QUORVEX_", "ZOLTA_", "XDG_", "DISPLAY", "WAYLAND_" });
    session->m_rest_port = rest_port;
    if (open_file_limits) {
        // prlimit sets the limits and then runs the application in its own place, under the same process id.
        session->m_program = TRY(ChildProgram::start("/usr/bin/prlimit",
            { "--nofile=" + *open_file_limits, "--", tree.app().string(), "--headless" }, environment, root / "app.log"));
    } else {
        session->m_program = TRY(ChildProgram::start(tree.app(), { "--headless" }, environment, root / "app.log"));
    }

    auto line = session->m_program->read_line(patience);
    if (!line)
        return fail("the application printed no line ({}); its log: {}", line.error(), session->m_program->log_text());
    // Taken right after the line arrives, before it is parsed, so it covers the launch up to that
    // output.
    session->m_startup_ms = milliseconds_between(session->m_program->started_at(), Clock::now());
    constexpr std::string_view PREFIX = "Zolta UI: ";
    if (!line->starts_with(PREFIX))
        return fail("unexpected first line: {}", *line);
    // "Zolta UI: http://127.0.0.1:PORT/#token=SECRET"
    std::string_view url = std::string_view(*line).substr(PREFIX.size());
    auto port_start = url.find(':', url.find("//")) + 1;
    auto port_end = url.find('/', port_start);
    session->m_ui_port = static_cast<std::uint16_t>(std::stoi(std::string(url.substr(port_start, port_end - port_start))));
    auto token = url.find("token=");
    if (token == std::string_view::npos)
        return fail("the interface address carries no token: {}", url);
    // Six is the length of "token="; the rest of the line is the secret.
    session->m_token = std::string(url.substr(token + 6));
    return session;
}

Result<nlohmann::json> AppSession::invoke(std::string const& command, nlohmann::json const& arguments)
{
    auto connection = TRY(RawConnection::open(m_ui_port));
    nlohmann::json body = { { "cmd", command }, { "args", arguments } };
    auto answer = TRY(connection.exchange(
        http_request("POST", "/__bridge/invoke", m_ui_port, { { "x-zolta-bridge-token", m_token } }, body.dump())));
    auto reply = nlohmann::json::parse(answer.body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        return fail("{} answered {}: {}", command, answer.status, answer.body);
    // A reply without "ok" counts as a failure, and a success without "value" gives a JSON null.
    if (reply.value("ok", false))
        return reply.value("value", nlohmann::json());
    return fail("{} failed: {}", command, reply.value("error", answer.body));
}

Result<Clock::time_point> wait_for_health(std::uint16_t port, std::chrono::milliseconds patience)
{
    auto const deadline = Clock::now() + patience;
    auto const request = http_request("GET", "/api/v1/health", port);
    std::string last_failure = "no attempt";
    // The deadline is checked between attempts, so an attempt under way may run past it. The last
    // failure is kept for the final message.
    while (Clock::now() < deadline) {
        if (auto connection = RawConnection::open(port)) {
            auto answer = connection->exchange(request);
            if (answer && answer->status == 200)
                return Clock::now();
            last_failure = answer ? fmt::format("status {}", answer->status) : answer.error();
        } else {
            last_failure = connection.error();
        }
        // A refused connection comes back at once; this keeps the probe from spinning a core meanwhile.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return fail("health did not answer within {} ms: {}", patience.count(), last_failure);
}

}
