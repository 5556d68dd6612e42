#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_over_browser_fixture.h"
#include "core/files.h"
#include "headless_app.h"
#include "support/kernel_file.h"
#include "support/standin_account_server.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

namespace {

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
        auto environment = read_kernel_file(entry->path() / "environ").value_or("");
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
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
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
    launched.line = later.first_line();
    launched.status = later.wait_for_exit();
    launched.took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(launched.status, 0) << later.errors();
    return launched;
}

long long milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Holds connections to an instance socket that never send a byte, opening a new one whenever the instance closes
// one, until it is destroyed: the connections a local program can keep open to hold up later launches.
class SilentConnections {
public:
    SilentConnections(std::filesystem::path const& socket_path, std::size_t count)
        : m_count(count)
    {
        m_address.sun_family = AF_UNIX;
        auto const path = socket_path.string();
        EXPECT_LT(path.size(), sizeof(m_address.sun_path));
        std::memcpy(m_address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(m_address.sun_path)));
        EXPECT_EQ(::pipe2(m_stop, O_CLOEXEC), 0);
        m_thread = std::thread([this] { hold(); });
    }

    ~SilentConnections()
    {
        char stop = 1;
        (void)!::write(m_stop[1], &stop, 1);
        m_thread.join();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }

    // Waits until all of them are open at once.
    bool wait_all_open()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_PATIENCE, [this] { return m_all_open; });
    }

    // Waits until the instance has closed at least `count` of them.
    bool wait_closed(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_PATIENCE, [&] { return m_closed >= count; });
    }

private:
    void hold()
    {
        std::vector<int> open;
        while (true) {
            // A full queue of the listener refuses a connection at once; it is tried again shortly.
            bool queue_full = false;
            while (open.size() < m_count && !queue_full) {
                int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<sockaddr const*>(&m_address), sizeof(m_address)) == 0) {
                    open.push_back(fd);
                } else {
                    ::close(fd);
                    queue_full = true;
                }
            }
            if (open.size() == m_count) {
                std::lock_guard lock(m_mutex);
                m_all_open = true;
                m_changed.notify_all();
            }
            std::vector<pollfd> entries { { m_stop[0], POLLIN, 0 } };
            for (int fd : open)
                entries.push_back({ fd, POLLIN, 0 });
            if (::poll(entries.data(), entries.size(), queue_full ? 20 : -1) < 0 && errno != EINTR)
                break;
            if (entries[0].revents != 0)
                break;
            std::size_t closed = 0;
            for (std::size_t index = 1; index < entries.size(); ++index) {
                if (entries[index].revents == 0)
                    continue;
                ::close(entries[index].fd);
                std::erase(open, entries[index].fd);
                ++closed;
            }
            std::lock_guard lock(m_mutex);
            m_closed += closed;
            m_changed.notify_all();
        }
        for (int fd : open)
            ::close(fd);
    }

    std::size_t const m_count;
    sockaddr_un m_address {};
    int m_stop[2] { -1, -1 };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_all_open { false };
    std::size_t m_closed { 0 };
    std::thread m_thread;
};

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
// and ends with its answer, printing the running instance's interface line, without waiting for what the links
// start. No second worker ever starts.
TEST(HeadlessApp, ALaterLaunchHandsItsLinksToTheRunningInstanceAndEnds)
{
    TempDir root;
    // A crashed instance's lock file and socket do not keep the next start from running.
    leave_what_a_crash_leaves(app_data_of(root));
    // The system browser that a sign-in opens, and an account server that holds the sign-in's exchange for as
    // long as the test may run: a sign-in completed before the launch is answered would hold the launch until
    // the account request gives up, past the time the launch waits for its answer.
    auto account = StandinAccountServer::start();
    ASSERT_TRUE(account) << account.error();
    ASSERT_TRUE((*account)->script({ { "route", "POST /api/account/auth/desktop-handoff/exchange" },
        { "delay_ms", EVENT_PATIENCE.count() } }));
    std::filesystem::create_directories(root / "bin");
    ASSERT_TRUE(zolta::write_file_in_place(root / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n"));
    std::filesystem::permissions(root / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    std::map<std::string, std::string> const variables {
        { "PATH", (root / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") },
        { "ZOLTA_ACCOUNT_API_URL", (*account)->base_url() },
    };

    HeadlessApp first(root);
    ASSERT_TRUE(first.start(variables));
    auto const line = first.first_line();
    ASSERT_TRUE(line.starts_with(INTERFACE_LINE_PREFIX)) << line << "\n" << first.errors();
    auto const printed = read_interface_line(line);
    EventStreamReader events(printed.port, printed.token);
    ASSERT_TRUE(events.wait_connected());
    ASSERT_TRUE(wait_for_worker_log(root, "worker healthy at")) << first.errors();
    // A sign-in started in the interface waits for its callback link.
    auto const sign_in = invoke_at(line, "login_google_start");
    ASSERT_EQ(sign_in["ok"], true) << sign_in.dump();
    auto const sign_in_address = sign_in["value"].get<std::string>();
    auto const state = sign_in_address.substr(sign_in_address.find("state=") + 6);

    // The worker may have been started more than once before it answered (another program on the machine can
    // hold its port for a moment); what counts is that no later launch starts one of its own.
    auto const worker_log_before = zolta::read_file(app_data_of(root) / "logs" / "worker.log").value_or("");

    // Each later launch ends of itself with the running instance's answer, and the sign-in that its callback
    // started still waits for the account server when the launch has ended.
    for (auto const& links : std::vector<std::vector<std::string>> {
             { "zolta://store/abc", "zolta://auth/callback?state=" + state + "&token=t" },
             { "zolta://login" },
             { "zolta://store/abc" } }) {
        auto const later = launch_later(root, variables, links);
        EXPECT_EQ(later.line, line);
        bool const hands_over_the_sign_in = links.back().starts_with("zolta://auth/callback");
        if (hands_over_the_sign_in) {
            EXPECT_FALSE(std::ranges::any_of(events.data_lines(), [](std::string const& data) {
                auto message = Json::parse(data, nullptr, false);
                return message.is_object()
                    && (message["event"] == "zolta-login-complete" || message["event"] == "zolta-login-error");
            })) << testing::PrintToString(events.data_lines());
        }
    }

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
    ASSERT_TRUE(worker_log.starts_with(worker_log_before)) << worker_log;
    EXPECT_EQ(occurrences(worker_log.substr(worker_log_before.size()), "spawned worker"), 0u) << worker_log;
    EXPECT_EQ(workers_running_for(root), 1u);

    EXPECT_EQ(first.stop(), 0) << first.errors();
    EXPECT_FALSE(std::filesystem::exists(app_data_of(root) / "instance.sock"));
}

// Connections to the instance socket that never send a line hold up no later launch: with 40 of them open all
// the time, a launch hands its link over and ends at once, and the instance closes each silent one after its
// short deadline.
TEST(HeadlessApp, SilentConnectionsToTheInstanceHoldUpNoLaterLaunch)
{
    TempDir root;
    HeadlessApp first(root);
    ASSERT_TRUE(first.start());
    auto const line = first.first_line();
    ASSERT_TRUE(line.starts_with(INTERFACE_LINE_PREFIX)) << line << "\n" << first.errors();
    auto const printed = read_interface_line(line);
    EventStreamReader events(printed.port, printed.token);
    ASSERT_TRUE(events.wait_connected());

    // A launch handed over with nothing in its way, timed on this machine as it is loaded now: the silent
    // connections may lengthen it by no more than that load's noise.
    auto const alone = launch_later(root, {}, { "zolta://login" }).took;
    constexpr std::size_t SILENT = 40;
    SilentConnections silent(app_data_of(root) / "instance.sock", SILENT);
    ASSERT_TRUE(silent.wait_all_open());
    auto const later = launch_later(root, {}, { "zolta://store/abc" });
    EXPECT_EQ(later.line, line);
    EXPECT_LT(later.took - alone, scaled(std::chrono::seconds(3)))
        << milliseconds(later.took) << " ms against " << milliseconds(alone) << " ms";
    EXPECT_TRUE(events.wait_until([](std::vector<std::string> const& lines) {
        return std::ranges::any_of(lines, [](std::string const& data) {
            auto message = Json::parse(data, nullptr, false);
            return message.is_object() && message["event"] == "zolta-open-store" && message["payload"] == "abc";
        });
    })) << testing::PrintToString(events.data_lines());
    EXPECT_TRUE(silent.wait_closed(SILENT));

    EXPECT_EQ(first.stop(), 0) << first.errors();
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
    auto const line = app.first_line();
    auto const status = app.wait_for_exit();
    ::close(held);
    EXPECT_EQ(line, "");
    EXPECT_EQ(status, 1) << app.errors();
    EXPECT_NE(app.errors().find("already runs on the data folder"), std::string::npos) << app.errors();
    // Nothing of an application started: no worker, no log, no settings.
    EXPECT_FALSE(std::filesystem::exists(app_data_of(root) / "logs"));
    EXPECT_FALSE(std::filesystem::exists(app_data_of(root) / "quorvex-settings.json"));
}


// A data folder that cannot be created ends the start before anything else, with the folder's quoted path and
// the system's reason, as setup reports its folders; the claim on the folder never gets to fail on it.
TEST(HeadlessApp, ADataFolderThatCannotBeCreatedEndsTheStartNamingTheFolder)
{
    TempDir root;
    ASSERT_TRUE(zolta::write_file_in_place(root / "a-file", ""));
    std::filesystem::create_directories(root / "data");
    ASSERT_TRUE(zolta::write_file_in_place(app_data_of(root), ""));
    for (auto const& data_home : { root / "data", root / "a-file" / "data" }) {
        HeadlessApp app(root);
        ASSERT_TRUE(app.start({ { "XDG_DATA_HOME", data_home.string() } }));
        EXPECT_EQ(app.first_line(), "");
        EXPECT_EQ(app.wait_for_exit(), 1) << app.errors();
        auto const folder = data_home / "com.quorvex.app";
        EXPECT_EQ(app.errors(), "Failed to setup app: Cannot create app data dir \"" + folder.string()
                + "\": File exists (os error 17)\n");
    }
}

// A later launch whose links are longer than the running instance takes ends by itself with exit status 1 and
// says so, without waiting for the instance to answer; the instance goes on running.
TEST(HeadlessApp, ALaterLaunchWithOverlongLinksIsRefusedByItself)
{
    TempDir root;
    HeadlessApp first(root);
    ASSERT_TRUE(first.start());
    auto const line = first.first_line();
    ASSERT_TRUE(line.starts_with(INTERFACE_LINE_PREFIX)) << line << "\n" << first.errors();

    HeadlessApp later(root, "later-stderr.txt");
    ASSERT_TRUE(later.start({}, { "zolta://store/" + std::string(70 * 1024, 'a') }));
    EXPECT_EQ(later.first_line(), "");
    EXPECT_EQ(later.wait_for_exit(), 1);
    EXPECT_NE(later.errors().find("Zolta: The links given to this launch are too long to hand over"), std::string::npos)
        << later.errors();
    EXPECT_EQ(invoke_at(line, "get_platform"), (Json { { "ok", true }, { "value", "linux" } }));
    EXPECT_EQ(first.stop(), 0) << first.errors();
}
