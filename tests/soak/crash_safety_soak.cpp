// Crash-safety soak: starts the real application (headless, with the stand-in worker beside it in the build
// tree), drives saves of the settings file (profiles, queue tasks), the flow-trust file, flow files and the edit
// history at the same time through the bridge commands and the REST API, and kills it with SIGKILL at a random
// moment. After every kill each file must read whole and hold the content of a finished save or of a save that
// was under way, never a mix and never nothing; at the next start, the temporary files the killed saves left
// must be gone. The store manifest is read at every start and must stay exactly as it was written.
//
//   crash_safety_soak [--rounds N] [--seed S] [--app PATH] [--keep]
//
// Prints one line per failed check and a table of counts at the end; exits 1 when any check failed, 2 when the
// soak itself could not run. scripts/soak.sh runs it; the test run uses 20 rounds.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

extern char** environ;

using namespace zolta;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr auto START_LIMIT = std::chrono::seconds(90);
constexpr std::string_view API_KEY = "soak-api-key-0123456789abcdefghijklmnopqrstuvw";
constexpr std::string_view STORE_SLUG = "store-flow";
constexpr std::string_view BRIDGE_FLOW = "soak-bridge";
constexpr std::string_view REST_FLOW = "soak-rest";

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
    long files_checked = 0;
    long temporaries_after_kill = 0;
    long temporaries_left_after_start = 0;
    long violations = 0;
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

// The application as a child process: its first output line carries the interface's address and secret.
class App {
public:
    ~App() { kill_now(); }

    bool start(fs::path const& program, std::vector<std::string> const& environment, fs::path const& error_log)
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
        std::vector<char*> arguments { program_text.data(), const_cast<char*>("--headless"), nullptr };
        std::vector<std::string> variables = environment;
        std::vector<char*> pointers;
        for (auto& variable : variables)
            pointers.push_back(variable.data());
        pointers.push_back(nullptr);
        int const spawned = ::posix_spawn(&m_pid, program_text.c_str(), &actions, nullptr, arguments.data(), pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        if (spawned != 0) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    // "Zolta UI: http://127.0.0.1:PORT/?token=SECRET" -> port and secret.
    std::optional<std::pair<std::uint16_t, std::string>> wait_ready()
    {
        std::string line;
        auto const deadline = std::chrono::steady_clock::now() + START_LIMIT;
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
        constexpr std::string_view PREFIX = "Zolta UI: http://127.0.0.1:";
        auto const token_at = line.find("token=");
        if (!line.starts_with(PREFIX) || token_at == std::string::npos)
            return std::nullopt;
        auto const port = static_cast<std::uint16_t>(std::stoi(line.substr(PREFIX.size())));
        auto token = line.substr(token_at + 6);
        token.erase(token.find_first_of("&\r\n"));
        return std::pair { port, token };
    }

    void kill_now()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_output >= 0) {
            ::close(m_output);
            m_output = -1;
        }
    }

private:
    pid_t m_pid { -1 };
    int m_output { -1 };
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
            client->set_connection_timeout(std::chrono::seconds(5));
            client->set_read_timeout(std::chrono::seconds(60));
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

bool wait_for_rest(std::uint16_t port)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(1));
    auto const deadline = std::chrono::steady_clock::now() + START_LIMIT;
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

// Every check of the files after a kill.
void check_files(fs::path const& app_data, Expectations& expected, std::string const& seeded_manifest, Counts& counts,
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

    // Flow files: whole, and either the last answered save or the one under way.
    std::map<std::string, std::string> flow_texts;
    for (auto const& [id, acknowledged] : expected.flow_acknowledged) {
        ++counts.files_checked;
        auto const path = app_data / "flows" / (id + ".json");
        auto text = read_file(path);
        auto document = text ? json::parse_json_strict(*text) : Result<Json>(fail(text.error()));
        if (!document || !document->is_object()) {
            report(counts, where(fmt::format("flow {} does not read: {}", id, document ? "not an object" : document.error())));
            continue;
        }
        flow_texts[id] = *text;
        auto const marker = document->value("marker", std::string());
        auto const& in_flight = expected.flow_in_flight[id];
        if (marker != acknowledged && (!in_flight || marker != *in_flight))
            report(counts, where(fmt::format("flow {} holds \"{}\", neither the answered \"{}\" nor the one under way", id,
                                     marker, acknowledged)));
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

    // The edit history: every content file is the content its name is the digest of, every meta file reads and
    // names its own content.
    std::error_code error;
    auto const edits = app_data / "flows-edits" / std::string(STORE_SLUG);
    for (auto it = fs::directory_iterator(edits, error); !error && it != fs::directory_iterator(); it.increment(error)) {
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

    // The manifest is only read; it must be exactly what was written before the soak.
    ++counts.files_checked;
    if (read_file(app_data / "store-installed.json").value_or("") != seeded_manifest)
        report(counts, where("the store manifest changed"));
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
    std::string const manifest_text = store::manifest_text(manifest);
    MUST(write_file_atomic(app_data / "store-installed.json", manifest_text));

    Expectations expected;
    expected.flow_acknowledged[std::string(STORE_SLUG)] = "seed";
    Counts counts;
    std::uniform_int_distribution<int> kill_after_ms(20, 1500);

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
        // No account server is reachable: telemetry and crash-report refreshes fail at once.
        environment.push_back("ZOLTA_ACCOUNT_API_URL=http://127.0.0.1:9");

        App app;
        if (!app.start(options.app, environment, root / "app-stderr.txt")) {
            std::fprintf(stderr, "cannot start %s\n", options.app.c_str());
            return 2;
        }
        auto ready = app.wait_ready();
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

        std::atomic<bool> killed { false };
        std::vector<std::unique_ptr<Driver>> drivers;
        for (int index = 0; index < 5; ++index)
            drivers.push_back(std::make_unique<Driver>(ready->first, ready->second, api_port, expected, counts, killed));
        std::vector<std::thread> threads;
        threads.emplace_back([&] { drive_settings(*drivers[0], expected, round, "bridge"); });
        threads.emplace_back([&] { drive_settings(*drivers[1], expected, round, "rest"); });
        threads.emplace_back([&] { drive_flow(*drivers[2], expected, round, BRIDGE_FLOW, "bridge"); });
        threads.emplace_back([&] { drive_flow(*drivers[3], expected, round, REST_FLOW, "rest"); });
        threads.emplace_back([&] { drive_flow(*drivers[4], expected, round, STORE_SLUG, "bridge"); });

        // The random moment of the kill; nothing is waited for here.
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(random)));
        killed = true;
        app.kill_now();
        for (auto& thread : threads)
            thread.join();

        check_files(app_data, expected, manifest_text, counts, round);
        ++counts.rounds;
        if (counts.violations != violations_before)
            ++counts.failed_rounds;
        if ((round + 1) % 10 == 0)
            std::fprintf(stderr, "soak: %d rounds\n", round + 1);
    }

    // A last start clears what the last kill left.
    auto const left_behind = temporaries_in(app_data);
    counts.temporaries_after_kill += static_cast<long>(left_behind.size());

    std::printf("crash-safety soak: %d rounds of SIGKILL during concurrent saves\n", counts.rounds);
    std::printf("  %-44s %ld\n", "saves answered before a kill", counts.saves_acknowledged.load());
    std::printf("  %-44s %ld\n", "saves cut off by a kill", counts.saves_cut_off.load());
    std::printf("  %-44s %ld\n", "files checked after kills", counts.files_checked);
    std::printf("  %-44s %ld\n", "temporary files left by killed saves", counts.temporaries_after_kill);
    std::printf("  %-44s %ld\n", "of those still there after the next start", counts.temporaries_left_after_start);
    std::printf("  %-44s %d\n", "rounds with a broken file", counts.failed_rounds);
    std::printf("  %-44s %ld\n", "violations", counts.violations);

    if (options.keep)
        std::printf("  data kept in %s\n", root.c_str());
    else
        fs::remove_all(root);
    return counts.violations == 0 ? 0 : 1;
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
    std::printf("seed %u\n", options.seed);
    std::fflush(stdout);
    return run(options);
}
