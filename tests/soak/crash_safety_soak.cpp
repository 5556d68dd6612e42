// Crash-safety soak: starts the real application (headless, with the stand-in worker beside it in the build
// tree, and the stand-in store as its account server), drives saves of the settings file (profiles, queue tasks),
// the flow-trust file, flow files, the edit history and store installs (flow file, store manifest, backups) at
// the same time through the bridge commands and the REST API, and kills it with SIGKILL at a random moment.
// After every kill each file must read whole and hold the content of a finished save or of a save that was under
// way, never a mix and never nothing; at the next start, the temporary files the killed saves left must be gone.
//
//   crash_safety_soak [--rounds N] [--seed S] [--app PATH] [--keep]
//
// Prints one line per failed check and a table of counts at the end; exits 1 when any check failed, 2 when the
// soak itself could not run. scripts/soak.sh runs it; the test run uses 20 rounds.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/files.h"
#include "flows/flow_edits.h"
#include "flows/flow_trust_records.h"
#include "json/record.h"
#include "json/strict_json.h"
#include "state/settings_file.h"
#include "state/stale_temporaries.h"
#include "store/install_manifest.h"
#include "store/signed_download.h"
#include "store/store_backups.h"
#include "support/kernel_file.h"
#include "support/timing_slack.h"

extern char** environ;

using namespace zolta;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view API_KEY = "soak-api-key-0123456789abcdefghijklmnopqrstuvw";
constexpr std::string_view STORE_SLUG = "store-flow";
constexpr std::string_view BRIDGE_FLOW = "soak-bridge";
constexpr std::string_view REST_FLOW = "soak-rest";
// The store flow that the soak installs and updates from the stand-in store, and edits between installs.
constexpr std::string_view INSTALL_SLUG = "soak-store";
constexpr std::string_view SESSION_COOKIE = "zolta_session=soak";

struct Options {
    int rounds = 300;
    std::uint32_t seed = 0;
    fs::path app;
    bool keep = false;
};

// Counts printed at the end.
struct Counts {
    int rounds = 0;
    int failed_rounds = 0;
    std::atomic<long> saves_acknowledged { 0 };
    std::atomic<long> saves_cut_off { 0 };
    std::atomic<long> installs_acknowledged { 0 };
    std::atomic<long> installs_cut_off { 0 };
    int rounds_killed_after_install = 0;
    long files_checked = 0;
    long temporaries_after_kill = 0;
    long temporaries_left_after_start = 0;
    long violations = 0;
    std::chrono::steady_clock::duration round_time {};
    std::chrono::steady_clock::duration startup_time {};
};

void report(Counts& counts, std::string const& text)
{
    ++counts.violations;
    std::fprintf(stderr, "VIOLATION: %s\n", text.c_str());
}

std::uint16_t free_port()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("free port");
        std::exit(2);
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// A child process whose standard output is a pipe to the soak; its first line says it is ready.
class Child {
public:
    Child() = default;
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child() { kill_now(); }

    bool start(fs::path const& program, std::vector<std::string> arguments, std::vector<std::string> environment,
        fs::path const& error_log)
    {
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0)
            return false;
        m_output = output[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::string program_text = program.string();
        std::vector<char*> argument_pointers { program_text.data() };
        for (auto& argument : arguments)
            argument_pointers.push_back(argument.data());
        argument_pointers.push_back(nullptr);
        std::vector<char*> pointers;
        for (auto& variable : environment)
            pointers.push_back(variable.data());
        pointers.push_back(nullptr);
        int const spawned = ::posix_spawn(&m_pid, program_text.c_str(), &actions, nullptr, argument_pointers.data(),
            pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        if (spawned != 0) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    // The first line of its output; nothing when it ended first.
    std::optional<std::string> first_line()
    {
        std::string line;
        auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while (line.find('\n') == std::string::npos) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd readable { .fd = m_output, .events = POLLIN, .revents = 0 };
            int const ready = ::poll(&readable, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            char buffer[256];
            ssize_t const count = ready > 0 ? ::read(m_output, buffer, sizeof buffer) : 0;
            if (ready > 0 && count <= 0)
                return std::nullopt;
            if (count > 0)
                line.append(buffer, static_cast<std::size_t>(count));
        }
        line.erase(line.find('\n'));
        return line;
    }

    pid_t pid() const { return m_pid; }

    void kill_now() { end_with(SIGKILL); }
    void terminate() { end_with(SIGTERM); }

private:
    void end_with(int signal)
    {
        if (m_pid > 0) {
            ::kill(m_pid, signal);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_output >= 0) {
            ::close(m_output);
            m_output = -1;
        }
    }

    pid_t m_pid { -1 };
    int m_output { -1 };
};

// "Zolta UI: http://127.0.0.1:PORT/#token=SECRET" -> port and secret.
std::optional<std::pair<std::uint16_t, std::string>> interface_address(std::string const& line)
{
    constexpr std::string_view PREFIX = "Zolta UI: http://127.0.0.1:";
    auto const token_at = line.find("token=");
    if (!line.starts_with(PREFIX) || token_at == std::string::npos)
        return std::nullopt;
    auto const port = static_cast<std::uint16_t>(std::stoi(line.substr(PREFIX.size())));
    auto token = line.substr(token_at + 6);
    token.erase(std::min(token.size(), token.find_first_of("&\r")));
    return std::pair { port, token };
}

// What a process that would not end is: its command line, and what each of its threads waits in, for the report.
std::string process_description(pid_t pid)
{
    auto const proc = fs::path("/proc") / std::to_string(pid);
    auto command = read_kernel_file(proc / "cmdline").value_or("");
    std::ranges::replace(command, '\0', ' ');
    std::string described = fmt::format("  command: {}\n", command);
    std::error_code error;
    for (auto it = fs::directory_iterator(proc / "task", error); !error && it != fs::directory_iterator(); it.increment(error)) {
        auto name = read_kernel_file(it->path() / "comm").value_or("?");
        if (name.ends_with('\n'))
            name.pop_back();
        described += fmt::format("  thread {} ({}) waits in {}\n", it->path().filename().string(), name,
            read_kernel_file(it->path() / "wchan").value_or("?"));
    }
    return described;
}

// The children the killed application left (its worker above all) are handed to the soak, which is their
// subreaper. They go on until they notice that the application is gone, and the worker may still finish a flow
// file it was saving; the files are checked only once every one of them has ended.
void reap_orphans(pid_t keep)
{
    // They end on their own once they notice; a busy machine only makes them later.
    constexpr auto ORPHAN_LIMIT = EVENT_PATIENCE;
    pid_t const self = ::getpid();
    while (true) {
        std::vector<pid_t> orphans;
        std::error_code error;
        for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator(); it.increment(error)) {
            auto const name = it->path().filename().string();
            if (name.empty() || !std::ranges::all_of(name, [](char character) { return character >= '0' && character <= '9'; }))
                continue;
            // "pid (name) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
            auto const stat = read_kernel_file(it->path() / "stat");
            if (!stat)
                continue;
            auto const after_name = stat->rfind(')');
            if (after_name == std::string::npos)
                continue;
            int parent = 0;
            char state = 0;
            if (std::sscanf(stat->c_str() + after_name + 1, " %c %d", &state, &parent) != 2 || parent != self)
                continue;
            pid_t const pid = std::stoi(name);
            if (pid != keep)
                orphans.push_back(pid);
        }
        if (orphans.empty())
            return;
        for (pid_t const pid : orphans) {
            int const handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (handle >= 0) {
                pollfd ended { .fd = handle, .events = POLLIN, .revents = 0 };
                auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(ORPHAN_LIMIT).count();
                while (::poll(&ended, 1, static_cast<int>(limit)) < 0 && errno == EINTR) {
                }
                if (!(ended.revents & POLLIN)) {
                    std::fprintf(stderr, "soak: process %d outlived the application by %llds; killing it\n%s", pid,
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ORPHAN_LIMIT).count()),
                        process_description(pid).c_str());
                    ::kill(pid, SIGKILL);
                }
                ::close(handle);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
}

// The stand-in store the application installs store flows from, for the whole soak.
class StandinStore {
public:
    bool start(fs::path const& program, fs::path const& error_log)
    {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry)
            environment.emplace_back(*entry);
        if (!m_process.start(program, { "--parent-pid", std::to_string(::getpid()) }, environment, error_log))
            return false;
        // "zolta-store-server listening on http://127.0.0.1:PORT"
        constexpr std::string_view PREFIX = "zolta-store-server listening on http://127.0.0.1:";
        auto line = m_process.first_line();
        if (!line || !line->starts_with(PREFIX))
            return false;
        m_port = static_cast<std::uint16_t>(std::stoi(line->substr(PREFIX.size())));
        auto key = call("GET", "/__standin/signing-key", Json());
        if (!key || !key->is_object())
            return false;
        m_signing_key = key->dump();
        return true;
    }

    void stop() { m_process.terminate(); }

    pid_t pid() const { return m_process.pid(); }
    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", m_port); }
    // The stand-in's public key as its own reply gives it, which is what the application takes from the
    // environment.
    std::string const& signing_key() const { return m_signing_key; }

    // Publishes one version of the soak's store flow, replacing the one before.
    bool publish(std::string const& version, Json const& flow)
    {
        Json listing { { "slug", INSTALL_SLUG }, { "name", "Soak store flow" }, { "description", nullptr },
            { "category", "soak" }, { "updated_at", "2025-01-01T00:00:00Z" }, { "cover_image_url", nullptr },
            { "maintenance", nullptr }, { "preview", nullptr },
            { "versions",
                Json::array({ { { "version", version }, { "changelog", nullptr },
                    { "published_at", "2025-01-01T00:00:00Z" }, { "can_update", true }, { "flow", flow } } }) } };
        return call("POST", "/__standin/flows", listing).has_value();
    }

private:
    std::optional<Json> call(std::string const& method, std::string const& path, Json const& body)
    {
        httplib::Client client("127.0.0.1", m_port);
        client.set_connection_timeout(EVENT_PATIENCE);
        client.set_read_timeout(EVENT_PATIENCE);
        auto reply = method == "GET" ? client.Get(path) : client.Post(path, body.dump(), "application/json");
        if (!reply || reply->status / 100 != 2)
            return std::nullopt;
        return reply->body.empty() ? Json(nullptr) : Json::parse(reply->body, nullptr, false);
    }

    Child m_process;
    std::uint16_t m_port { 0 };
    std::string m_signing_key;
};

// What the drivers asked for and what the application acknowledged, per file.
struct Expectations {
    std::mutex mutex;
    // Profile names and queue-task texts: every one asked for, and those whose save was answered.
    std::set<std::string> profiles_requested;
    std::set<std::string> profiles_acknowledged;
    std::set<std::string> tasks_requested;
    std::set<std::string> tasks_acknowledged;
    // Per flow file (each written by one driver at a time): the marker of the last answered save, and the one
    // under way.
    std::map<std::string, std::string> flow_acknowledged;
    std::map<std::string, std::optional<std::string>> flow_in_flight;
    // The flow whose last answered operation was an approval of its last answered content.
    std::set<std::string> approved_current;
    // The soak's store flow in the manifest: the version of the last answered install and the one under way.
    std::optional<std::string> install_acknowledged;
    std::optional<std::string> install_in_flight;
};

// Tells the round when the store driver has had its first install answered, or has stopped without one. An
// install waits for the worker that the application starts with it, so it is answered later than the other saves;
// half of the rounds wait for it before they choose the moment of the kill, so that kills land among installs
// on a slow machine too.
class InstallSignal {
public:
    void answered() { finish(m_answered); }
    void stopped() { finish(m_stopped); }

    // Whether an install was answered within the limit.
    bool wait_for_answer(std::chrono::steady_clock::duration limit)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [this] { return m_answered || m_stopped; });
        return m_answered;
    }

private:
    void finish(bool& flag)
    {
        {
            std::lock_guard lock(m_mutex);
            flag = true;
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_answered { false };
    bool m_stopped { false };
};

class Driver {
public:
    Driver(std::uint16_t ui_port, std::string token, std::uint16_t api_port, Expectations& expected, Counts& counts,
        std::atomic<bool>& killed)
        : m_bridge("127.0.0.1", ui_port)
        , m_rest("127.0.0.1", api_port)
        , m_token(std::move(token))
        , m_expected(expected)
        , m_counts(counts)
        , m_killed(killed)
    {
        for (auto* client : { &m_bridge, &m_rest }) {
            client->set_connection_timeout(EVENT_PATIENCE);
            client->set_read_timeout(EVENT_PATIENCE);
        }
    }

    // The value of an answered command; nothing when the call did not complete.
    std::optional<Json> invoke(std::string const& name, Json args)
    {
        Json body { { "cmd", name }, { "args", std::move(args) } };
        auto reply = m_bridge.Post("/__bridge/invoke", { { "x-zolta-bridge-token", m_token } }, body.dump(), "application/json");
        if (!reply)
            return std::nullopt;
        auto parsed = Json::parse(reply->body, nullptr, false);
        if (reply->status != 200 || !parsed.is_object() || parsed.value("ok", false) != true) {
            complain(fmt::format("{} failed: {} {}", name, reply->status, reply->body));
            return std::nullopt;
        }
        return parsed["value"];
    }

    std::optional<Json> rest(std::string const& method, std::string const& path, Json const& body)
    {
        httplib::Headers headers { { "x-api-key", std::string(API_KEY) } };
        auto reply = method == "PUT" ? m_rest.Put(path, headers, body.dump(), "application/json")
                                     : m_rest.Post(path, headers, body.dump(), "application/json");
        if (!reply)
            return std::nullopt;
        if (reply->status / 100 != 2) {
            complain(fmt::format("{} {} failed: {} {}", method, path, reply->status, reply->body));
            return std::nullopt;
        }
        return Json::parse(reply->body, nullptr, false);
    }

    bool alive() const { return !m_killed.load(); }

    // An operation is "cut off" when the kill ended it; any other failure is reported.
    void complain(std::string const& text)
    {
        if (alive())
            std::fprintf(stderr, "soak: %s\n", text.c_str());
    }

    void acknowledged() { ++m_counts.saves_acknowledged; }
    Counts& counts() { return m_counts; }
    void cut_off() { ++m_counts.saves_cut_off; }

protected:
    httplib::Client m_bridge;
    httplib::Client m_rest;
    std::string m_token;
    Expectations& m_expected;
    Counts& m_counts;
    std::atomic<bool>& m_killed;
};

Json flow_document(std::string_view id, std::string const& marker)
{
    // Some size, so that a kill can land inside the write of the file.
    return Json { { "id", id }, { "title", "Soak " + marker }, { "marker", marker },
        { "nodes", Json::array({ { { "id", "n1" }, { "type", "open_url" }, { "url", "https://example.com/" + marker } },
                       { { "id", "n2" }, { "type", "wait" }, { "padding", std::string(6000, 'x') } } }) } };
}

// Profiles over the bridge and the REST API, queue tasks over both.
void drive_settings(Driver& driver, Expectations& expected, int round, char const* over)
{
    bool const rest = std::string_view(over) == "rest";
    for (int step = 0; driver.alive(); ++step) {
        std::string const name = fmt::format("{}-{}-{}", over, round, step);
        {
            std::lock_guard lock(expected.mutex);
            expected.profiles_requested.insert(name);
            expected.tasks_requested.insert("task " + name);
        }
        auto profile = rest ? driver.rest("POST", "/api/v1/profiles", Json { { "name", name } })
                            : driver.invoke("create_profile", Json { { "name", name } });
        if (!profile) {
            driver.cut_off();
            return;
        }
        driver.acknowledged();
        {
            std::lock_guard lock(expected.mutex);
            expected.profiles_acknowledged.insert(name);
        }
        Json task { { "workflowId", "browser_automation" }, { "inputText", "task " + name } };
        auto added = rest ? driver.rest("POST", "/api/v1/queue/tasks", task) : driver.invoke("add_queue_task", Json { { "request", task } });
        if (!added) {
            driver.cut_off();
            return;
        }
        driver.acknowledged();
        std::lock_guard lock(expected.mutex);
        expected.tasks_acknowledged.insert("task " + name);
    }
}

// One flow file saved over and over; over the bridge each save is followed by an approval (a trust-file save),
// over the REST API each save marks the flow for review (a trust-file save as well). The store flow's saves
// are followed by the installed list, which records each local edit in the edit history.
void drive_flow(Driver& driver, Expectations& expected, int round, std::string_view flow, char const* over)
{
    std::string const id(flow);
    for (int step = 0; driver.alive(); ++step) {
        std::string const marker = fmt::format("{}-{}", round, step);
        auto const document = flow_document(id, marker);
        {
            std::lock_guard lock(expected.mutex);
            expected.flow_in_flight[id] = marker;
        }
        bool const rest = std::string_view(over) == "rest";
        auto saved = rest ? driver.rest("PUT", "/api/v1/flows/" + id, document)
                          : driver.invoke("save_flow_file", Json { { "flowJson", document } });
        if (!saved) {
            driver.cut_off();
            return;
        }
        driver.acknowledged();
        {
            std::lock_guard lock(expected.mutex);
            expected.flow_acknowledged[id] = marker;
            expected.flow_in_flight[id].reset();
            expected.approved_current.erase(id);
        }
        if (flow == STORE_SLUG) {
            if (!driver.invoke("store_installed", Json::object())) {
                driver.cut_off();
                return;
            }
            driver.acknowledged();
            continue;
        }
        if (rest)
            continue;
        auto const text = json::dump_json(document, json::JsonStyle::Pretty);
        if (!driver.invoke("approve_flow", Json { { "flowId", id }, { "expectedHash", sha256_hex(text) } })) {
            driver.cut_off();
            return;
        }
        driver.acknowledged();
        std::lock_guard lock(expected.mutex);
        expected.approved_current.insert(id);
    }
}

// The text the worker writes for a flow it saves, and so the text whose digest the manifest records.
std::string worker_flow_text(Json const& flow)
{
    return flow.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The soak's store flow installed from the stand-in store over and over, each time a version never installed
// before, and changed locally between installs: an install writes the flow file (through the worker), the
// manifest and the trust file, and before it replaces a locally changed file it keeps that file in the edit
// history and the backup folder. After each install the flow is approved, so the next install refreshes its
// approval in the trust file.
void drive_store(Driver& driver, Expectations& expected, int round, StandinStore& standin_store, InstallSignal& signal)
{
    std::string const id(INSTALL_SLUG);
    for (int step = 0; driver.alive(); ++step) {
        std::string const version = fmt::format("{}.{}.0", round, step);
        auto const installed = flow_document(id, version);
        if (!standin_store.publish(version, installed)) {
            driver.complain("the stand-in store refused a flow");
            return;
        }
        {
            std::lock_guard lock(expected.mutex);
            expected.flow_in_flight[id] = version;
            expected.install_in_flight = version;
        }
        if (!driver.invoke("store_install_flow", Json { { "slug", id }, { "version", version }, { "overwrite", true } })) {
            driver.cut_off();
            ++driver.counts().installs_cut_off;
            return;
        }
        driver.acknowledged();
        ++driver.counts().installs_acknowledged;
        signal.answered();
        {
            std::lock_guard lock(expected.mutex);
            expected.flow_acknowledged[id] = version;
            expected.flow_in_flight[id].reset();
            expected.approved_current.erase(id);
            expected.install_acknowledged = version;
            expected.install_in_flight.reset();
        }

        if (!driver.invoke("approve_flow", Json { { "flowId", id }, { "expectedHash", sha256_hex(worker_flow_text(installed)) } })) {
            driver.cut_off();
            return;
        }
        driver.acknowledged();
        {
            std::lock_guard lock(expected.mutex);
            expected.approved_current.insert(id);
        }

        std::string const edit = fmt::format("edit-{}-{}", round, step);
        {
            std::lock_guard lock(expected.mutex);
            expected.flow_in_flight[id] = edit;
        }
        if (!driver.invoke("save_flow_file", Json { { "flowJson", flow_document(id, edit) } })) {
            driver.cut_off();
            return;
        }
        driver.acknowledged();
        std::lock_guard lock(expected.mutex);
        expected.flow_acknowledged[id] = edit;
        expected.flow_in_flight[id].reset();
        expected.approved_current.erase(id);
    }
}

bool wait_for_rest(std::uint16_t port)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(1));
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto reply = client.Get("/api/v1/health"); reply && reply->status == 200)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> temporaries_in(fs::path const& app_data)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(app_data, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (state::is_stale_temporary_name(it->path().filename().native()))
            found.push_back(it->path().string());
    }
    return found;
}

// Whether a saved copy of a flow is whole: it reads, and it is the document the soak made for its own id and
// marker, so a copy that mixes two saves or stops short fails.
bool is_whole_flow(std::string const& text)
{
    auto document = json::parse_json_strict(text);
    if (!document || !document->is_object())
        return false;
    auto const id = document->value("id", std::string());
    auto const marker = document->value("marker", std::string());
    return *document == flow_document(id, marker);
}

// Every check of the files after a kill.
void check_files(fs::path const& app_data, Expectations& expected, ManifestEntry const& seeded_entry, Counts& counts,
    int round)
{
    std::lock_guard lock(expected.mutex);
    auto const where = [round](std::string const& text) { return fmt::format("round {}: {}", round, text); };

    // The settings file: whole, every answered save in it, nothing that was never asked for.
    ++counts.files_checked;
    auto config = helpers::read_config(app_data / "quorvex-settings.json");
    if (!config) {
        report(counts, where(config.error()));
    } else {
        std::set<std::string> profiles;
        for (auto const& profile : config->profiles)
            profiles.insert(profile.name);
        std::set<std::string> tasks;
        for (auto const& task : config->queue_tasks)
            tasks.insert(task.input_text);
        for (auto const& name : expected.profiles_acknowledged) {
            if (!profiles.contains(name))
                report(counts, where("an answered profile save is missing from the settings file: " + name));
        }
        for (auto const& name : profiles) {
            if (!expected.profiles_requested.contains(name))
                report(counts, where("the settings file holds a profile nobody saved: " + name));
        }
        for (auto const& text : expected.tasks_acknowledged) {
            if (!tasks.contains(text))
                report(counts, where("an answered queue task is missing from the settings file: " + text));
        }
        for (auto const& text : tasks) {
            if (!expected.tasks_requested.contains(text))
                report(counts, where("the settings file holds a queue task nobody saved: " + text));
        }
    }

    // Flow files: whole, and either the last answered save or the one under way. A flow with no answered save
    // yet may not exist.
    std::set<std::string> flow_ids;
    for (auto const& [id, acknowledged] : expected.flow_acknowledged)
        flow_ids.insert(id);
    for (auto const& [id, in_flight] : expected.flow_in_flight)
        flow_ids.insert(id);
    std::map<std::string, std::string> flow_texts;
    for (auto const& id : flow_ids) {
        auto const path = app_data / "flows" / (id + ".json");
        auto const acknowledged = expected.flow_acknowledged.find(id);
        auto const& in_flight = expected.flow_in_flight[id];
        if (acknowledged == expected.flow_acknowledged.end() && !fs::exists(fs::symlink_status(path)))
            continue;
        ++counts.files_checked;
        auto text = read_file(path);
        auto document = text ? json::parse_json_strict(*text) : Result<Json>(fail(text.error()));
        if (!document || !document->is_object()) {
            report(counts, where(fmt::format("flow {} does not read: {}", id, document ? "not an object" : document.error())));
            continue;
        }
        flow_texts[id] = *text;
        auto const marker = document->value("marker", std::string());
        bool const is_acknowledged = acknowledged != expected.flow_acknowledged.end() && marker == acknowledged->second;
        if (!is_acknowledged && (!in_flight || marker != *in_flight))
            report(counts, where(fmt::format("flow {} holds \"{}\", neither the answered \"{}\" nor the one under way", id,
                                     marker, acknowledged != expected.flow_acknowledged.end() ? acknowledged->second : "")));
        if (*document != flow_document(id, marker))
            report(counts, where(fmt::format("flow {} holds a mix of saves", id)));
        // A save the kill cut off may have reached the disk: what the file holds is what later rounds start from.
        if (in_flight && marker == *in_flight) {
            expected.flow_acknowledged[id] = marker;
            expected.approved_current.erase(id);
        }
    }
    for (auto& [id, in_flight] : expected.flow_in_flight)
        in_flight.reset();

    // The trust file: whole, only flows that exist, and the approval of the last answered content in it.
    ++counts.files_checked;
    auto const trust_text = read_file(app_data / "flow-trust.json");
    if (trust_text) {
        auto trust = parse_trust_file(*trust_text);
        if (!trust) {
            report(counts, where("the trust file does not read: " + trust.error()));
        } else {
            for (auto const& id : expected.approved_current) {
                auto entry = trust->flows.find(id);
                auto file = flow_texts.find(id);
                if (file == flow_texts.end())
                    continue;
                bool const current = json::parse_json_strict(file->second)->value("marker", std::string())
                    == expected.flow_acknowledged[id];
                if (current
                    && (entry == trust->flows.end() || entry->second.state != "approved"
                        || entry->second.hash != sha256_hex(file->second)))
                    report(counts, where("the answered approval of " + id + " is missing from the trust file"));
            }
        }
    } else if (!expected.approved_current.empty()) {
        report(counts, where("the trust file is gone: " + trust_text.error()));
    }

    // The edit history of every store flow: every content file is the content its name is the digest of, every
    // meta file reads and names its own content.
    std::error_code error;
    auto const edits_root = app_data / "flows-edits";
    for (auto slugs = fs::directory_iterator(edits_root, error); !error && slugs != fs::directory_iterator();
         slugs.increment(error)) {
        auto const edits = slugs->path();
        std::error_code edit_error;
        for (auto it = fs::directory_iterator(edits, edit_error); !edit_error && it != fs::directory_iterator();
             it.increment(edit_error)) {
            auto const name = it->path().filename().string();
            if (state::is_stale_temporary_name(name))
                continue;
            ++counts.files_checked;
            auto text = read_file(it->path());
            if (!text) {
                report(counts, where("edit file does not read: " + name));
                continue;
            }
            if (name.ends_with(".meta.json")) {
                auto meta = json::parse_record<EditMeta>(*text);
                auto const hash = name.substr(0, name.size() - std::string_view(".meta.json").size());
                if (!meta || meta->edit_hash != hash)
                    report(counts, where("edit meta file is torn: " + name));
                else if (!fs::exists(edits / (hash + ".json")))
                    report(counts, where("edit meta file without its content: " + name));
            } else if (sha256_hex(*text) + ".json" != name) {
                report(counts, where("edit content file is torn: " + name));
            }
        }
    }

    // The backups an install keeps of a changed flow before replacing it: each one a whole flow.
    auto const backups = store::backup_dir(app_data / "flows");
    for (auto it = fs::directory_iterator(backups, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        auto const name = it->path().filename().string();
        if (state::is_stale_temporary_name(name))
            continue;
        ++counts.files_checked;
        auto text = read_file(it->path());
        if (!text || !is_whole_flow(*text))
            report(counts, where("backup file is torn: " + name));
    }

    // The store manifest: whole; the entry of the flow that is never installed again exactly as it was written
    // before the soak; the soak's store flow at the last answered install or the one under way, its digest the
    // one of that version's file.
    ++counts.files_checked;
    auto const manifest_text = read_file(app_data / "store-installed.json");
    auto manifest = manifest_text ? store::parse_manifest(*manifest_text) : Result<store::Manifest>(fail(manifest_text.error()));
    if (!manifest) {
        report(counts, where("the store manifest does not read: " + manifest.error()));
    } else {
        auto const seeded = manifest->find(std::string(STORE_SLUG));
        if (seeded == manifest->end() || seeded->second != seeded_entry)
            report(counts, where("the manifest entry of a flow nobody installed changed"));
        auto const installed = manifest->find(std::string(INSTALL_SLUG));
        if (installed == manifest->end()) {
            if (expected.install_acknowledged)
                report(counts, where("an answered store install is missing from the manifest"));
        } else {
            auto const& entry = installed->second;
            if (entry.version != expected.install_acknowledged && entry.version != expected.install_in_flight)
                report(counts, where(fmt::format("the manifest holds version {} of {}, neither the answered install nor "
                                                 "the one under way", entry.version, INSTALL_SLUG)));
            if (entry.flow_id != INSTALL_SLUG
                || entry.source_hash != sha256_hex(worker_flow_text(flow_document(INSTALL_SLUG, entry.version))))
                report(counts, where("the manifest entry of " + std::string(INSTALL_SLUG) + " is a mix of installs"));
            if (entry.version == expected.install_in_flight)
                expected.install_acknowledged = entry.version;
        }
        for (auto const& [slug, entry] : *manifest) {
            if (slug != STORE_SLUG && slug != INSTALL_SLUG)
                report(counts, where("the manifest holds a flow nobody installed: " + slug));
        }
    }
    expected.install_in_flight.reset();

    // The session the store downloads with, in the secrets file that the application rewrites whole.
    ++counts.files_checked;
    auto const secrets = read_file(app_data / ".dev-secrets.json");
    auto const secrets_document = secrets ? json::parse_json_strict(*secrets) : Result<Json>(fail(secrets.error()));
    if (!secrets_document || !secrets_document->is_object()
        || secrets_document->value("account-session", std::string()) != SESSION_COOKIE)
        report(counts, where("the secrets file lost the session"));
}

int run(Options const& options)
{
    std::mt19937 random(options.seed);
    std::string pattern = (fs::temp_directory_path() / "zolta-soak-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    fs::path const root(pattern);
    fs::path const app_data = root / "data" / "com.quorvex.app";
    fs::create_directories(app_data / "flows");
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);

    // Before the first start: the local API switched on with a known key, consent given, and one store flow.
    Json settings { { "api_enabled", true }, { "api_key", API_KEY }, { "policy_consent_version", "2025-01" },
        { "policy_consent_accepted_at", 1'700'000'000'000 } };
    MUST(helpers::write_private_file_atomic(app_data / "quorvex-settings.json", settings.dump(2)));
    auto const store_flow_text = json::dump_json(flow_document(STORE_SLUG, "seed"), json::JsonStyle::Pretty);
    MUST(write_file_atomic(app_data / "flows" / fmt::format("{}.json", STORE_SLUG), store_flow_text));
    store::Manifest manifest;
    manifest[std::string(STORE_SLUG)] = ManifestEntry { .flow_id = std::string(STORE_SLUG),
        .version = "1.0.0",
        .installed_at = 1'700'000'000,
        .source_hash = sha256_hex(store_flow_text) };
    MUST(write_file_atomic(app_data / "store-installed.json", store::manifest_text(manifest)));
    // A signed-in session, kept where the application keeps secrets when no Secret Service answers (the soak
    // gives it no session bus), so that the store lets it download.
    MUST(helpers::write_private_file_atomic(app_data / ".dev-secrets.json",
        json::dump_json(Json { { "account-session", SESSION_COOKIE } }, json::JsonStyle::Pretty)));

    StandinStore standin_store;
    if (!standin_store.start(fs::path(ZOLTA_BUILD_DIR) / "zolta-store-server", root / "store-server-stderr.txt")) {
        std::fprintf(stderr, "the stand-in store did not start; see %s\n", (root / "store-server-stderr.txt").c_str());
        return 2;
    }

    Expectations expected;
    expected.flow_acknowledged[std::string(STORE_SLUG)] = "seed";
    Counts counts;
    std::uniform_int_distribution<int> kill_after_ms(20, 1500);
    std::uniform_int_distribution<int> kill_after_install_ms(0, 1000);
    std::bernoulli_distribution kill_among_installs(0.5);

    for (int round = 0; round < options.rounds; ++round) {
        long const violations_before = counts.violations;
        auto const left_behind = temporaries_in(app_data);
        counts.temporaries_after_kill += static_cast<long>(left_behind.size());

        std::uint16_t const api_port = free_port();
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view const text(*entry);
            if (text.starts_with("QUORVEX_") || text.starts_with("ZOLTA_") || text.starts_with("XDG_")
                || text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_") || text.starts_with("DBUS_")
                || text.starts_with("HOME="))
                continue;
            environment.emplace_back(text);
        }
        environment.push_back("HOME=" + (root / "home").string());
        environment.push_back("XDG_DATA_HOME=" + (root / "data").string());
        environment.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
        environment.push_back(fmt::format("QUORVEX_API_PORT={}", api_port));
        // A worker port of its own: left to choose, the application first tries the one port every other test's
        // application prefers too, and two starts that pick it at the same moment leave one worker unable to listen.
        environment.push_back(fmt::format("QUORVEX_WORKER_PORT={}", free_port()));
        // The account server is the stand-in store, whose signing key the application takes in place of the
        // built-in one; its other account routes answer "not found" at once.
        environment.push_back("ZOLTA_ACCOUNT_API_URL=" + standin_store.base_url());
        environment.push_back("ZOLTA_TEST_HOOKS=1");
        environment.push_back(fmt::format("{}={}", store::TEST_SIGNING_KEY_VARIABLE, standin_store.signing_key()));

        auto const round_start = std::chrono::steady_clock::now();
        Child app;
        if (!app.start(options.app, { "--headless" }, environment, root / "app-stderr.txt")) {
            std::fprintf(stderr, "cannot start %s\n", options.app.c_str());
            return 2;
        }
        auto const line = app.first_line();
        auto const ready = line ? interface_address(*line) : std::nullopt;
        if (!ready) {
            std::fprintf(stderr, "the application did not start; see %s\n", (root / "app-stderr.txt").c_str());
            return 2;
        }
        // The start-up has run by the time the interface's address is printed.
        for (auto const& path : left_behind) {
            if (fs::exists(fs::symlink_status(path))) {
                ++counts.temporaries_left_after_start;
                report(counts, fmt::format("round {}: a killed save's temporary file survived the start: {}", round, path));
            }
        }

        // The REST server starts in the background after the interface; no event tells when it listens.
        if (!wait_for_rest(api_port)) {
            std::fprintf(stderr, "the REST API did not answer; see %s\n", (root / "app-stderr.txt").c_str());
            return 2;
        }
        counts.startup_time += std::chrono::steady_clock::now() - round_start;

        std::atomic<bool> killed { false };
        std::vector<std::unique_ptr<Driver>> drivers;
        for (int index = 0; index < 6; ++index)
            drivers.push_back(std::make_unique<Driver>(ready->first, ready->second, api_port, expected, counts, killed));
        std::vector<std::thread> threads;
        threads.emplace_back([&] { drive_settings(*drivers[0], expected, round, "bridge"); });
        threads.emplace_back([&] { drive_settings(*drivers[1], expected, round, "rest"); });
        threads.emplace_back([&] { drive_flow(*drivers[2], expected, round, BRIDGE_FLOW, "bridge"); });
        threads.emplace_back([&] { drive_flow(*drivers[3], expected, round, REST_FLOW, "rest"); });
        threads.emplace_back([&] { drive_flow(*drivers[4], expected, round, STORE_SLUG, "bridge"); });
        InstallSignal install_signal;
        threads.emplace_back([&] {
            drive_store(*drivers[5], expected, round, standin_store, install_signal);
            install_signal.stopped();
        });

        // The random moment of the kill: soon after the start, or in half of the rounds soon after the first
        // answered install. Every draw is made in every round, so that a seed replays the same rounds.
        bool const among_installs = kill_among_installs(random);
        auto const early = std::chrono::milliseconds(kill_after_ms(random));
        auto const after_install = std::chrono::milliseconds(kill_after_install_ms(random));
        if (among_installs && install_signal.wait_for_answer(EVENT_PATIENCE)) {
            ++counts.rounds_killed_after_install;
            std::this_thread::sleep_for(after_install);
        } else {
            std::this_thread::sleep_for(early);
        }
        killed = true;
        app.kill_now();
        for (auto& thread : threads)
            thread.join();
        reap_orphans(standin_store.pid());

        check_files(app_data, expected, manifest.at(std::string(STORE_SLUG)), counts, round);
        counts.round_time += std::chrono::steady_clock::now() - round_start;
        ++counts.rounds;
        if (counts.violations != violations_before)
            ++counts.failed_rounds;
        if ((round + 1) % 10 == 0)
            std::fprintf(stderr, "soak: %d rounds\n", round + 1);
    }

    standin_store.stop();
    // The temporary files the last kill left; no start follows to clear them.
    auto const left_behind = temporaries_in(app_data);
    counts.temporaries_after_kill += static_cast<long>(left_behind.size());
    auto const seconds_per_round = [&counts](std::chrono::steady_clock::duration total) {
        return counts.rounds == 0 ? 0.0 : std::chrono::duration<double>(total).count() / counts.rounds;
    };

    std::printf("crash-safety soak: %d rounds of SIGKILL during concurrent saves\n", counts.rounds);
    std::printf("  %-44s %ld\n", "saves answered before a kill", counts.saves_acknowledged.load());
    std::printf("  %-44s %ld\n", "saves cut off by a kill", counts.saves_cut_off.load());
    std::printf("  %-44s %ld\n", "of the answered saves, store installs", counts.installs_acknowledged.load());
    std::printf("  %-44s %ld\n", "store installs cut off by a kill", counts.installs_cut_off.load());
    std::printf("  %-44s %d\n", "rounds killed after an answered install", counts.rounds_killed_after_install);
    std::printf("  %-44s %ld\n", "files checked after kills", counts.files_checked);
    std::printf("  %-44s %ld\n", "temporary files left by killed saves", counts.temporaries_after_kill);
    std::printf("  %-44s %ld\n", "of those still there after the next start", counts.temporaries_left_after_start);
    std::printf("  %-44s %d\n", "rounds with a broken file", counts.failed_rounds);
    std::printf("  %-44s %ld\n", "violations", counts.violations);
    std::printf("  %-44s %.2f s\n", "average round", seconds_per_round(counts.round_time));
    std::printf("  %-44s %.2f s\n", "of which the start until the API answered", seconds_per_round(counts.startup_time));

    // The files of a failed soak stay for whoever reads its report, as do the application's messages.
    if (options.keep || counts.violations != 0)
        std::printf("  data kept in %s\n", root.c_str());
    else
        fs::remove_all(root);
    if (counts.violations != 0)
        return 1;
    // Without one answered install the manifest was never written under a kill, and a passing soak would
    // promise more than it checked.
    if (counts.rounds > 1 && counts.installs_acknowledged == 0) {
        std::fprintf(stderr, "no store install was answered in %d rounds; the manifest went unchecked\n", counts.rounds);
        return 2;
    }
    return 0;
}

}

int main(int argc, char** argv)
{
    Options options;
    options.seed = std::random_device {}();
    options.app = fs::path(ZOLTA_BUILD_DIR) / "quorvex-app";
    for (int index = 1; index < argc; ++index) {
        std::string_view const argument(argv[index]);
        auto value = [&]() -> std::string {
            if (index + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", argv[index]);
                std::exit(2);
            }
            return argv[++index];
        };
        if (argument == "--rounds")
            options.rounds = std::stoi(value());
        else if (argument == "--seed")
            options.seed = static_cast<std::uint32_t>(std::stoul(value()));
        else if (argument == "--app")
            options.app = value();
        else if (argument == "--keep")
            options.keep = true;
        else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--seed S] [--app PATH] [--keep]\n", argv[0]);
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The children of a killed application come to the soak, which waits for them before it checks the files.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("prctl");
        return 2;
    }
    std::printf("seed %u\n", options.seed);
    std::fflush(stdout);
    return run(options);
}
