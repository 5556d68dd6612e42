// Figures of the application as a process: start-up, the idle headless footprint, switching the REST API on,
// keep-alive REST throughput and latency against a bare cpp-httplib server (with 64 kept-alive clients, with
// 2,000 slow connections open, the memory after an oversized request head and while large bodies go to an
// unknown path, a small POST while large bodies drip, the memory at the peak of bursts of large bodies to the
// upload and the bridge and after them), the gateway and streamed runs against the stand-in worker answering
// directly, health while many runs hang, health while 10,000 slow connections are attempted on an application
// under the usual limit of open files, and threads and memory while 300 clients leave streamed chats of 1 MB
// prompts unread. Each figure is printed beside its baseline from the same run (support/figure_table.h);
// scripts/bench.sh gathers the rows.
//
// Usage: bench_app_figures [--quick | --smoke] [--build-dir DIR]
//   --quick      short runs, so that the whole benchmark stays under two minutes
//   --smoke      as --quick with request heads and bodies a quarter as large (a sanitized build, which only shows
//                that the program runs)
//   --build-dir  the build tree holding quorvex-app, worker-bin/ and bench/ (default: the tree of this program)

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/resource.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "state/app_paths.h"
#include "support/app_session.h"
#include "support/figure_table.h"
#include "support/load_driver.h"
#include "support/peak_resident.h"

using namespace zolta;
using namespace zolta::bench;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

using Options = BenchArguments;

constexpr std::string_view HEALTH_PATH = "/api/v1/health";

Target below(double limit)
{
    return { .measure = Measure::Value, .goal = Goal::Below, .limit = limit };
}

Target added_below(double limit)
{
    return { .measure = Measure::Added, .goal = Goal::Below, .limit = limit };
}

Target ratio_at_least(double limit)
{
    return { .measure = Measure::Ratio, .goal = Goal::AtLeast, .limit = limit };
}

// The bare cpp-httplib server of bench/, started; its port comes from its ready line.
struct BareServer {
    std::unique_ptr<ChildProgram> program;
    std::uint16_t port { 0 };
    // From the start to its first answered health request.
    double ready_ms { 0 };
};

Result<BareServer> start_bare_server(Options const& options, ScratchFolder const& scratch)
{
    BareServer bare;
    bare.program = TRY(ChildProgram::start(options.tree.bare_server(), {}, environment_with({}), scratch.path() / "bare.log"));
    auto line = TRY(bare.program->read_line(10s));
    auto colon = line.rfind(':');
    if (colon == std::string::npos)
        return fail("unexpected line from the bare server: {}", line);
    bare.port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    auto answered = TRY(wait_for_health(bare.port, 10s));
    bare.ready_ms = milliseconds_between(bare.program->started_at(), answered);
    return bare;
}

bool is_desktop_library(std::string const& name)
{
    for (auto const* part : { "libgtk", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "appindicator", "libnotify" }) {
        if (name.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// Start-up, and the footprint once the application has settled.
void startup_figures(Options const& options)
{
    int const runs = options.quick ? 3 : 10;
    ScratchFolder scratch;
    std::vector<double> app_starts, bare_starts;
    std::unique_ptr<AppSession> settled;
    for (int run = 0; run < runs; ++run) {
        auto port = free_loopback_port();
        if (!port)
            return print_unmeasured("start-up", port.error());
        auto session = AppSession::start(options.tree, *port);
        if (!session)
            return print_unmeasured("start-up", session.error());
        app_starts.push_back((*session)->startup_ms());
        auto bare = start_bare_server(options, scratch);
        if (!bare)
            return print_unmeasured("start-up", bare.error());
        bare_starts.push_back(bare->ready_ms);
        if (run + 1 == runs)
            settled = std::move(*session);
    }
    print_figure({ .name = fmt::format("start-up: exec to \"Zolta UI:\" line (median of {})", runs),
        .unit = "ms",
        .zolta = median(app_starts),
        .baseline = median(bare_starts),
        .target = below(150) });

    // Idle: the start-up task has started the worker and checked it; the application has nothing to do.
    auto worker = settled->invoke("worker_status");
    std::this_thread::sleep_for(options.quick ? 1s : 3s);
    auto app = process_footprint(settled->program().pid());
    auto bare = start_bare_server(options, scratch);
    if (!app || !bare)
        return print_unmeasured("idle headless footprint", !app ? app.error() : bare.error());
    std::this_thread::sleep_for(200ms);
    auto bare_footprint = process_footprint(bare->program->pid());
    if (!bare_footprint)
        return print_unmeasured("idle headless footprint", bare_footprint.error());
    print_figure({ .name = "idle headless: resident memory (the worker apart)",
        .unit = "MB",
        .zolta = static_cast<double>(app->resident_kb) / 1024.0,
        .baseline = static_cast<double>(bare_footprint->resident_kb) / 1024.0,
        .target = below(30) });
    print_figure({ .name = "idle headless: threads (the worker apart)",
        .unit = "",
        .zolta = static_cast<double>(app->threads),
        .baseline = static_cast<double>(bare_footprint->threads),
        .target = below(24) });

    auto libraries = mapped_libraries(settled->program().pid());
    auto bare_libraries = mapped_libraries(bare->program->pid());
    if (!libraries || !bare_libraries)
        return print_unmeasured("headless shared libraries", !libraries ? libraries.error() : bare_libraries.error());
    auto desktop = std::ranges::count_if(*libraries, is_desktop_library);
    print_figure({ .name = "idle headless: shared libraries mapped",
        .unit = "",
        .zolta = static_cast<double>(libraries->size()),
        .baseline = static_cast<double>(bare_libraries->size()),
        .target = std::nullopt });
    print_figure({ .name = "idle headless: GTK, WebKitGTK, AppIndicator libraries mapped",
        .unit = "",
        .zolta = static_cast<double>(desktop),
        .baseline = std::nullopt,
        .target = below(1) });
    if (!worker)
        std::fprintf(stderr, "note: the worker did not answer its status: %s\n", worker.error().c_str());
}

Result<std::vector<double>> sequential_latencies(std::uint16_t port, std::string const& request, int count)
{
    auto connection = TRY(RawConnection::open(port));
    std::vector<double> latencies;
    for (int index = 0; index < count; ++index) {
        auto sent = Clock::now();
        auto answer = TRY(connection.exchange(request));
        if (answer.status != 200)
            return fail("status {}: {}", answer.status, answer.body.substr(0, 300));
        latencies.push_back(milliseconds_between(sent, Clock::now()));
    }
    return latencies;
}

std::int64_t steady_nanoseconds(Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The per-event delays of one streamed answer: for every clock stamp the stand-in wrote (support: the
// standin_clock node), the time from its writing to its arrival here. `stamps_in` finds the stamps in the
// text of one line of the stream.
Result<std::vector<double>> streamed_event_delays(std::uint16_t port, std::string const& request,
    std::function<std::vector<std::int64_t>(std::string_view line)> const& stamps_in)
{
    auto connection = TRY(RawConnection::open(port));
    TRY(connection.send(request));
    std::vector<double> delays;
    std::string pending;
    auto answer = TRY(connection.read_streamed([&](std::string_view piece, Clock::time_point arrived) {
        pending.append(piece);
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            for (auto stamp : stamps_in(std::string_view(pending).substr(0, newline)))
                delays.push_back(static_cast<double>(steady_nanoseconds(arrived) - stamp) / 1e6);
            pending.erase(0, newline + 1);
        }
    }));
    if (answer.status != 200)
        return fail("status {}", answer.status);
    return delays;
}

// The decimal numbers in a text (the clock stamps, whatever escaping the line gave their line ends).
std::vector<std::int64_t> numbers_in(std::string_view text)
{
    std::vector<std::int64_t> numbers;
    std::size_t index = 0;
    while (index < text.size()) {
        if (text[index] < '0' || text[index] > '9') {
            ++index;
            continue;
        }
        std::size_t end = index;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        // Stamps are nanoseconds of the monotonic clock: long numbers. Shorter ones are other members.
        if (end - index >= 10)
            numbers.push_back(std::stoll(std::string(text.substr(index, end - index))));
        index = end;
    }
    return numbers;
}

std::vector<std::int64_t> stamps_in_worker_line(std::string_view line)
{
    auto event = Json::parse(line, nullptr, false);
    if (!event.is_object() || event.value("type", "") != "text_delta" || !event["delta"].is_string())
        return {};
    return numbers_in(event["delta"].get<std::string>());
}

std::vector<std::int64_t> stamps_in_event_line(std::string_view line)
{
    if (!line.starts_with("data:"))
        return {};
    auto chunk = Json::parse(line.substr(5), nullptr, false);
    if (!chunk.is_object() || !chunk.contains("choices"))
        return {};
    std::string text;
    for (auto const& choice : chunk["choices"]) {
        if (choice.contains("delta") && choice["delta"].contains("content") && choice["delta"]["content"].is_string())
            text += choice["delta"]["content"].get<std::string>();
    }
    return numbers_in(text);
}

void write_flow(std::filesystem::path const& folder, std::string const& id, Json nodes)
{
    std::filesystem::create_directories(folder);
    Json flow = { { "id", id }, { "name", id }, { "nodes", std::move(nodes) } };
    std::ofstream(folder / (id + ".json")) << flow.dump();
}

struct RestSetup {
    std::unique_ptr<AppSession> session;
    BareServer bare;
    std::string api_key;
    std::uint16_t worker_port { 0 };
    std::string worker_token;
    ScratchFolder scratch;
};

void throughput_figures(Options const& options, RestSetup& setup, std::vector<double>& idle_health)
{
    auto const length = options.quick ? std::chrono::milliseconds(700) : std::chrono::milliseconds(5000);
    auto const rest_port = setup.session->rest_port();
    for (int connections : { 1, 8 }) {
        auto bare = keep_alive_load(setup.bare.port, http_request("GET", HEALTH_PATH, setup.bare.port), 200, connections, length);
        auto app = keep_alive_load(rest_port, http_request("GET", HEALTH_PATH, rest_port), 200, connections, length);
        auto name = fmt::format("REST keep-alive GET /api/v1/health, {} connection{}", connections, connections > 1 ? "s" : "");
        if (app.latencies_ms.empty() || bare.latencies_ms.empty()) {
            print_unmeasured(name, app.latencies_ms.empty() ? app.first_failure : bare.first_failure);
            continue;
        }
        print_figure({ .name = name + ": throughput",
            .unit = "req/s",
            .zolta = app.per_second(),
            .baseline = bare.per_second(),
            .target = ratio_at_least(0.8) });
        print_figure({ .name = name + ": p99",
            .unit = "ms",
            .zolta = percentile(app.latencies_ms, 0.99),
            .baseline = percentile(bare.latencies_ms, 0.99),
            .target = below(2) });
        if (connections == 1)
            idle_health = app.latencies_ms;
    }
}

void gateway_figures(Options const& options, RestSetup& setup)
{
    int const count = options.quick ? 40 : 1000;
    auto const rest_port = setup.session->rest_port();
    Json const chat = { { "model", "bench-chat" }, { "messages", Json::array({ { { "role", "user" }, { "content", "hello" } } }) } };
    auto via_app = http_request("POST", "/v1/chat/completions", rest_port, { { "x-api-key", setup.api_key } }, chat.dump());
    auto direct = http_request("POST", "/v1/chat/completions", setup.worker_port,
        { { "x-quorvex-worker-token", setup.worker_token } }, chat.dump());
    // A few requests first, so that both sides have their connections and caches warm.
    (void)sequential_latencies(rest_port, via_app, 5);
    (void)sequential_latencies(setup.worker_port, direct, 5);
    auto app = sequential_latencies(rest_port, via_app, count);
    auto worker = sequential_latencies(setup.worker_port, direct, count);
    if (!app || !worker) {
        print_unmeasured("gateway chat", !app ? app.error() : worker.error());
    } else {
        print_figure({ .name = fmt::format("gateway chat vs stand-in directly: p50 ({} requests)", count),
            .unit = "ms",
            .zolta = median(*app),
            .baseline = median(*worker),
            .target = added_below(0.3) });
        print_figure({ .name = fmt::format("gateway chat vs stand-in directly: p99 ({} requests)", count),
            .unit = "ms",
            .zolta = percentile(*app, 0.99),
            .baseline = percentile(*worker, 0.99),
            .target = added_below(1) });
    }

    // Streamed chat: the time from the request to each streamed event, through the gateway and directly.
    Json streamed = chat;
    streamed["stream"] = true;
    auto event_times = [](std::uint16_t port, std::string const& request) -> Result<std::vector<double>> {
        auto connection = TRY(RawConnection::open(port));
        auto sent = Clock::now();
        TRY(connection.send(request));
        std::vector<double> times;
        auto answer = TRY(connection.read_streamed([&](std::string_view piece, Clock::time_point arrived) {
            for (std::size_t at = piece.find("data:"); at != std::string_view::npos; at = piece.find("data:", at + 5))
                times.push_back(milliseconds_between(sent, arrived));
        }));
        auto type = answer.header("Content-Type").value_or("");
        if (type.find("text/event-stream") == std::string::npos)
            return fail("the answer is not a stream ({})", type.empty() ? "no content type" : type);
        return times;
    };
    std::vector<double> app_events, worker_events;
    std::string refusal;
    for (int request = 0; request < (options.quick ? 5 : 50) && refusal.empty(); ++request) {
        auto app_times = event_times(rest_port,
            http_request("POST", "/v1/chat/completions", rest_port, { { "x-api-key", setup.api_key } }, streamed.dump()));
        auto worker_times = event_times(setup.worker_port,
            http_request("POST", "/v1/chat/completions", setup.worker_port,
                { { "x-quorvex-worker-token", setup.worker_token } }, streamed.dump()));
        if (!app_times || !worker_times) {
            refusal = !app_times ? "through the gateway: " + app_times.error() : "the stand-in: " + worker_times.error();
            break;
        }
        app_events.insert(app_events.end(), app_times->begin(), app_times->end());
        worker_events.insert(worker_events.end(), worker_times->begin(), worker_times->end());
    }
    if (!refusal.empty() || app_events.empty())
        print_unmeasured("gateway streamed chat", refusal.empty() ? "no events" : refusal);
    else
        print_figure({ .name = "gateway streamed chat vs stand-in directly: request to each event, p99",
            .unit = "ms",
            .zolta = percentile(app_events, 0.99),
            .baseline = percentile(worker_events, 0.99),
            .target = added_below(1) });

    // Streamed flow runs: the stand-in stamps each text delta with the monotonic clock, so the delay of every
    // event from its writing to its arrival is known, through the REST stream and straight from the worker.
    int const events = options.quick ? 50 : 200;
    Json const clock_nodes = Json::array({ { { "id", "clock" }, { "type", "standin_clock" },
        { "params", { { "count", events }, { "interval_ms", 2 } } } } });
    write_flow(setup.session->data_dir() / "flows", "bench-clock", clock_nodes);
    std::vector<double> app_delays, worker_delays;
    for (int run = 0; run < (options.quick ? 1 : 5); ++run) {
        auto app_run = streamed_event_delays(rest_port,
            http_request("POST", "/api/v1/flows/bench-clock/stream", rest_port, { { "x-api-key", setup.api_key } }, "{}"),
            stamps_in_event_line);
        Json direct_body = { { "flow", { { "id", "bench-clock" }, { "nodes", clock_nodes } } },
            { "run_id", fmt::format("bench_clock_{}", run) }, { "source", "bench" }, { "vars", Json::object() } };
        auto worker_run = streamed_event_delays(setup.worker_port,
            http_request("POST", "/runner/run", setup.worker_port, { { "x-quorvex-worker-token", setup.worker_token } },
                direct_body.dump()),
            stamps_in_worker_line);
        if (!app_run || !worker_run)
            return print_unmeasured("streamed flow run", !app_run ? app_run.error() : worker_run.error());
        app_delays.insert(app_delays.end(), app_run->begin(), app_run->end());
        worker_delays.insert(worker_delays.end(), worker_run->begin(), worker_run->end());
    }
    if (app_delays.empty() || worker_delays.empty())
        return print_unmeasured("streamed flow run", "no stamped events arrived");
    print_figure({ .name = fmt::format("streamed flow run vs worker directly: delay per event, p50 ({} events)", app_delays.size()),
        .unit = "ms",
        .zolta = median(app_delays),
        .baseline = median(worker_delays),
        .target = std::nullopt });
    print_figure({ .name = fmt::format("streamed flow run vs worker directly: delay per event, p99 ({} events)", app_delays.size()),
        .unit = "ms",
        .zolta = percentile(app_delays, 0.99),
        .baseline = percentile(worker_delays, 0.99),
        .target = added_below(1) });
}

// Health while `hanging` synchronous runs wait on a worker that never answers them.
void health_under_load_figure(Options const& options, RestSetup& setup, std::vector<double> const& idle_health)
{
    int const hanging = 200;
    auto const rest_port = setup.session->rest_port();
    write_flow(setup.session->data_dir() / "flows", "bench-hang", Json::array({ { { "id", "hang" }, { "type", "standin_hang" } } }));
    auto const run = http_request("POST", "/api/v1/flows/bench-hang/run", rest_port, { { "x-api-key", setup.api_key } }, "{}");
    std::vector<RawConnection> runs;
    for (int index = 0; index < hanging; ++index) {
        auto connection = RawConnection::open(rest_port, 3s);
        if (!connection || !connection->send(run))
            return print_unmeasured("health while runs hang", connection ? "a run could not be sent" : connection.error());
        runs.push_back(std::move(*connection));
    }
    // The runs reach the worker within moments; the health probe starts while they hang.
    std::this_thread::sleep_for(options.quick ? 300ms : 1s);
    auto const length = options.quick ? std::chrono::milliseconds(700) : std::chrono::milliseconds(5000);
    auto under_load = keep_alive_load(rest_port, http_request("GET", HEALTH_PATH, rest_port), 200, 1, length);
    std::string name = fmt::format("health p99 while {} runs hang", hanging);
    if (under_load.latencies_ms.empty())
        print_unmeasured(name, "no health answer: " + under_load.first_failure);
    else
        print_figure({ .name = name,
            .unit = "ms",
            .zolta = percentile(under_load.latencies_ms, 0.99),
            .baseline = idle_health.empty() ? std::optional<double>() : percentile(idle_health, 0.99),
            .target = below(50) });
}

// Health p99 with 64 clients, each on its own kept-alive connection, asking one after another.
void many_clients_figure(Options const& options, RestSetup& setup)
{
    constexpr int CLIENTS = 64;
    auto const length = options.quick ? std::chrono::milliseconds(700) : std::chrono::milliseconds(5000);
    auto const rest_port = setup.session->rest_port();
    auto bare = keep_alive_load(setup.bare.port, http_request("GET", HEALTH_PATH, setup.bare.port), 200, CLIENTS, length);
    auto app = keep_alive_load(rest_port, http_request("GET", HEALTH_PATH, rest_port), 200, CLIENTS, length);
    std::string const name = fmt::format("REST keep-alive GET /api/v1/health, {} kept-alive clients: p99", CLIENTS);
    if (app.latencies_ms.empty())
        return print_unmeasured(name, app.first_failure);
    print_figure({ .name = name,
        .unit = "ms",
        .zolta = percentile(app.latencies_ms, 0.99),
        .baseline = bare.latencies_ms.empty() ? std::optional<double>() : percentile(bare.latencies_ms, 0.99),
        .target = below(50) });
}

// What a new client waits for health while 2,000 connections send their request heads a line every two
// seconds. Each server first takes in the burst of connections (the first new client's answer shows it).
void slow_connections_figure(Options const& options, RestSetup& setup)
{
    constexpr int SLOW = 2000;
    auto const rest_port = setup.session->rest_port();
    auto measure = [&](std::uint16_t port, int count) -> Result<LoadResult> {
        SlowConnections slow(port, fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port), SLOW);
        if (slow.opened() < SLOW)
            return fail("{} slow connections opened: {}", slow.opened(), slow.failure());
        auto request = http_request("GET", HEALTH_PATH, port);
        (void)new_client_load(port, request, 200, 1, std::chrono::seconds(10));
        return new_client_load(port, request, 200, count, std::chrono::seconds(1));
    };
    std::string const name = fmt::format("health with {} slow connections open: p99 of a new client", SLOW);
    auto app = measure(rest_port, options.quick ? 20 : 200);
    if (!app || app->latencies_ms.empty())
        return print_unmeasured(name, app ? app->first_failure : app.error());
    // The bare server serves each connection on a thread of its pool for as long as it is open; with the slow
    // connections holding them all, a new client waits for ever. A few tries show it.
    auto bare = measure(setup.bare.port, 10);
    if (bare && bare->failures > 0)
        std::fprintf(stderr, "note: the bare server answered %zu of %zu new clients while %d slow connections were open\n",
            bare->latencies_ms.size(), bare->latencies_ms.size() + bare->failures, SLOW);
    print_figure({ .name = name,
        .unit = "ms",
        .zolta = percentile(app->latencies_ms, 0.99),
        .baseline = bare && bare->failures == 0 && !bare->latencies_ms.empty() ? std::optional(percentile(bare->latencies_ms, 0.99))
                                                                                : std::nullopt,
        .target = below(200) });
}

// The resident memory of each server after one client sent it a request head of hundreds of megabytes.
void oversized_head_figure(Options const& options, RestSetup& setup)
{
    std::size_t const head_bytes = options.document_bytes(300u * 1024 * 1024, 32u * 1024 * 1024);
    std::string const name = fmt::format("resident memory after a refused {} MB request head", head_bytes / (1024 * 1024));
    auto resident_after = [&](pid_t pid, std::uint16_t port) -> Result<std::pair<double, double>> {
        auto before = TRY(process_footprint(pid));
        auto status = send_oversized_head(port, head_bytes);
        if (!status)
            std::fprintf(stderr, "note: the oversized head to port %u: %s\n", static_cast<unsigned>(port), status.error().c_str());
        else
            std::fprintf(stderr, "note: the oversized head to port %u was answered %d\n", static_cast<unsigned>(port), *status);
        auto after = TRY(process_footprint(pid));
        return std::pair(static_cast<double>(before.resident_kb) / 1024.0, static_cast<double>(after.resident_kb) / 1024.0);
    };
    auto app = resident_after(setup.session->program().pid(), setup.session->rest_port());
    auto bare = resident_after(setup.bare.program->pid(), setup.bare.port);
    if (!app)
        return print_unmeasured(name, app.error());
    print_figure({ .name = name,
        .unit = "MB",
        .zolta = app->second,
        .baseline = bare ? std::optional(bare->second) : std::nullopt,
        .target = below(app->first + 64) });
}

// The resident memory each server gains while 20 clients send bodies of 30 MiB to a path no route has: a
// careful server answers 404 on the head and keeps none of the bytes that follow.
void unwanted_bodies_figure(Options const& options, RestSetup& setup)
{
    constexpr int CLIENTS = 20;
    std::size_t const body_bytes = options.document_bytes(30u * 1024 * 1024, 8u * 1024 * 1024);
    std::string const name = fmt::format("resident memory gained while {} clients send {} MiB bodies to an unknown path",
        CLIENTS, body_bytes / (1024 * 1024));
    std::string const body(body_bytes, 'b');
    auto gained = [&](pid_t pid, std::uint16_t port) -> Result<double> {
        auto before = TRY(process_footprint(pid));
        std::vector<std::jthread> clients;
        for (int client = 0; client < CLIENTS; ++client) {
            clients.emplace_back([&] {
                auto connection = RawConnection::open(port, 30s);
                if (!connection)
                    return;
                // The whole request at once, as a client that does not wait for an answer sends it.
                (void)connection->send(fmt::format("POST /nope HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n",
                    port, body_bytes));
                (void)connection->send(body);
                (void)connection->read_response();
            });
        }
        clients.clear();
        auto after = TRY(process_footprint(pid));
        return (static_cast<double>(after.resident_kb) - static_cast<double>(before.resident_kb)) / 1024.0;
    };
    auto app = gained(setup.session->program().pid(), setup.session->rest_port());
    auto bare = gained(setup.bare.program->pid(), setup.bare.port);
    if (!app)
        return print_unmeasured(name, app.error());
    print_figure({ .name = name,
        .unit = "MB",
        .zolta = *app,
        .baseline = bare ? std::optional(*bare) : std::nullopt,
        .target = below(64) });
}

// Sends `request` from `count` clients at once, each on its own connection, and waits for their answers; answers
// how many were 200.
int send_burst(std::uint16_t port, std::string const& request, int count)
{
    std::atomic<int> taken { 0 };
    std::vector<std::jthread> clients;
    for (int client = 0; client < count; ++client) {
        clients.emplace_back([&] {
            auto connection = RawConnection::open(port, 300s);
            if (!connection || !connection->send(request))
                return;
            if (auto response = connection->read_response(); response && response->status == 200)
                ++taken;
        });
    }
    clients.clear();
    return taken;
}

// The resident memory at the peak of bursts of large bodies, and once they are over: four bursts of 30 bodies of
// 30 MiB at once to the REST upload (a 24 MiB image behind a part the route skips), then four to a bridge command
// whose argument is a 30 MiB text, as the application's own clients might send them. The baseline is a bare
// server fresh for these figures (so that what earlier figures left in it does not count), which reads each body
// whole, sent the same bodies to its one route that reads bodies.
void burst_memory_figures(Options const& options, RestSetup& setup)
{
    auto fresh_bare = start_bare_server(options, setup.scratch);
    if (!fresh_bare)
        std::fprintf(stderr, "note: no bare server for the burst figures: %s\n", fresh_bare.error().c_str());
    int const bursts = options.quick ? 1 : 4;
    int const bodies = options.quick ? 10 : 30;
    std::size_t const body_bytes = options.document_bytes(30u * 1024 * 1024, 8u * 1024 * 1024);
    auto const settle = options.quick ? 3s : 15s;
    auto const shape = fmt::format("{} bursts of {} × {} MiB bodies", bursts, bodies, body_bytes / (1024 * 1024));

    std::string const boundary = "bench-boundary";
    std::string image = "\x89PNG\r\n\x1A\n";
    for (std::uint64_t index = 0; image.size() < body_bytes * 4 / 5; ++index)
        image += fmt::format("{:016x}", index * 0x9E3779B97F4A7C15ULL);
    auto const part = [&](char const* name, std::string const& content) {
        return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, content);
    };
    std::string upload = part("file", image) + "--" + boundary + "--\r\n";
    upload = part("note", std::string(body_bytes - upload.size() - part("note", "").size(), 'n')) + upload;
    std::string command = R"({"cmd":"get_platform","args":{"text":")";
    command += std::string(body_bytes - command.size() - 3, 't') + "\"}}";

    auto const rest_port = setup.session->rest_port();
    auto const ui_port = setup.session->ui_port();
    std::uint16_t const bare_port = fresh_bare ? fresh_bare->port : 0;
    struct Server {
        std::string route;
        std::string request;
        std::string bare_request;
    };
    std::vector<Server> const servers {
        { "/upload",
            fmt::format("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-api-key: {}\r\nContent-Type: multipart/form-data; boundary={}\r\n"
                        "Content-Length: {}\r\n\r\n",
                rest_port, setup.api_key, boundary, upload.size())
                + upload,
            http_request("POST", "/echo", bare_port, { { "Content-Type", "multipart/form-data; boundary=" + boundary } }, upload) },
        { "/__bridge/invoke",
            http_request("POST", "/__bridge/invoke", ui_port, { { "x-zolta-bridge-token", setup.session->token() } }, command),
            http_request("POST", "/echo", bare_port, {}, command) },
    };
    struct Measured {
        double before { 0 };
        double peak { 0 };
        double after { 0 };
        int taken { 0 };
    };
    auto measure = [&](pid_t pid, std::uint16_t port, std::string const& request) -> Result<Measured> {
        Measured measured;
        measured.before = static_cast<double>(TRY(process_footprint(pid)).resident_kb) / 1024.0;
        PeakResident peak(pid);
        for (int round = 0; round < bursts; ++round)
            measured.taken += send_burst(port, request, bodies);
        measured.peak = peak.peak_mb();
        std::this_thread::sleep_for(settle);
        measured.after = static_cast<double>(TRY(process_footprint(pid)).resident_kb) / 1024.0;
        return measured;
    };
    for (auto const& server : servers) {
        auto const name = fmt::format("resident memory, {} to {}", shape, server.route);
        auto const port = server.route == "/upload" ? rest_port : ui_port;
        auto app = measure(setup.session->program().pid(), port, server.request);
        auto bare = fresh_bare ? measure(fresh_bare->program->pid(), bare_port, server.bare_request)
                               : Result<Measured>(std::unexpected(fresh_bare.error()));
        if (!app)
            return print_unmeasured(name, app.error());
        std::fprintf(stderr, "note: %s: %d of %d bodies taken (%d by the bare server)\n", name.c_str(), app->taken,
            bursts * bodies, bare ? bare->taken : 0);
        print_figure({ .name = name + ": at the peak",
            .unit = "MB",
            .zolta = app->peak,
            .baseline = bare ? std::optional(bare->peak) : std::nullopt,
            .target = below(600) });
        print_figure({ .name = fmt::format("{}: {} s after", name, std::chrono::duration_cast<std::chrono::seconds>(settle).count()),
            .unit = "MB",
            .zolta = app->after,
            .baseline = bare ? std::optional(bare->after) : std::nullopt,
            .target = below(app->before + 64) });
    }
}

// Clients that each announce a large body and send a byte of it every 3 s, and, when the server closes the
// connection, open a new one and begin again, until the object goes.
class DrippingBodies {
public:
    DrippingBodies(std::uint16_t port, std::string head, int count)
    {
        for (int client = 0; client < count; ++client) {
            m_clients.emplace_back([port, head](std::stop_token stop) {
                std::mutex mutex;
                std::condition_variable_any wake;
                while (!stop.stop_requested()) {
                    auto connection = RawConnection::open(port, 10s);
                    if (!connection || !connection->send(head))
                        continue;
                    std::unique_lock lock(mutex);
                    while (!stop.stop_requested()) {
                        wake.wait_for(lock, stop, 3s, [] { return false; });
                        if (stop.stop_requested() || !connection->send("x"))
                            break;
                    }
                }
            });
        }
    }

private:
    std::vector<std::jthread> m_clients;
};

// What a new client waits for the answer to a small POST while nine clients drip bodies announced at 32 MiB, a
// byte every 3 s: to the REST upload with the key (a small upload of an image is the probe), and to the bare
// server's route that reads bodies.
void dripping_bodies_figure(Options const& options, RestSetup& setup)
{
    constexpr int DRIPPERS = 9;
    constexpr std::size_t ANNOUNCED = 32 * 1024 * 1024;
    auto const probing = options.quick ? 2s : 10s;
    std::string const name = fmt::format("p99 of a small POST while {} bodies of {} MiB drip", DRIPPERS, ANNOUNCED / (1024 * 1024));
    std::string const boundary = "drip-boundary";
    auto const rest_port = setup.session->rest_port();
    auto const upload_head = [&](std::size_t length) {
        return fmt::format("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-api-key: {}\r\n"
                           "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
            rest_port, setup.api_key, boundary, length);
    };
    std::string const small_upload = fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n"
                                                 "\x89PNG\r\n\x1A\nsmall-image\r\n--{0}--\r\n",
        boundary);

    auto measure = [&](std::uint16_t port, std::string const& dripped_head, std::string const& probe) -> LoadResult {
        DrippingBodies dripping(port, dripped_head, DRIPPERS);
        // The drippers' heads are in before the first probe.
        std::this_thread::sleep_for(200ms);
        LoadResult result;
        auto const began = Clock::now();
        while (Clock::now() - began < probing) {
            auto const sent = Clock::now();
            auto connection = RawConnection::open(port, 10s);
            auto response = connection ? connection->exchange(probe) : Result<RawResponse>(std::unexpected(connection.error()));
            if (response && response->status == 200) {
                result.latencies_ms.push_back(milliseconds_between(sent, Clock::now()));
            } else {
                if (result.failures++ == 0)
                    result.first_failure = response ? fmt::format("status {}", response->status) : response.error();
            }
            std::this_thread::sleep_for(20ms);
        }
        result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        return result;
    };
    auto app = measure(rest_port, upload_head(ANNOUNCED) + "-", upload_head(small_upload.size()) + small_upload);
    auto bare = measure(setup.bare.port,
        fmt::format("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n-", setup.bare.port, ANNOUNCED),
        http_request("POST", "/echo", setup.bare.port, {}, small_upload));
    if (app.latencies_ms.empty())
        return print_unmeasured(name, app.first_failure);
    if (app.failures > 0)
        std::fprintf(stderr, "note: %zu small POSTs were not answered 200 while the bodies dripped (%s)\n", app.failures,
            app.first_failure.c_str());
    print_figure({ .name = name,
        .unit = "ms",
        .zolta = percentile(app.latencies_ms, 0.99),
        .baseline = bare.latencies_ms.empty() ? std::nullopt : std::optional(percentile(bare.latencies_ms, 0.99)),
        .target = below(50) });
}

// The application started under the usual limits of open files, 1,024 soft and 4,096 hard, with its REST API
// switched on (and the AI routes with it when `with_ai`) and answering.
struct LimitedApp {
    std::unique_ptr<AppSession> session;
    std::uint16_t port { 0 };
    std::string api_key;
};

Result<LimitedApp> start_limited_app(Options const& options, bool with_ai)
{
    auto port = TRY(free_loopback_port());
    auto session = TRY(AppSession::start(options.tree, port, 30s, "1024:4096"));
    auto info = TRY(session->invoke("set_api_enabled", { { "enabled", true } }));
    if (with_ai)
        TRY(session->invoke("set_ai_api_enabled", { { "enabled", true } }));
    TRY(wait_for_health(port, 10s));
    return LimitedApp { std::move(session), port, info.value("apiKey", "") };
}

// Health for a new client while 10,000 slow connections are attempted on an application started under the usual
// limits of open files, 1,024 soft and 4,096 hard: it raises its soft limit, keeps a budget of connections
// under it and gives up the slow ones for new clients. Also its resident memory meanwhile, and whether it lives.
void exhaustion_figures(Options const& options)
{
    int const attempted = options.quick ? 2000 : 10000;
    std::string const name = fmt::format(
        "health p99 of a new client while {} slow connections are attempted, soft/hard file limit 1,024/4,096", attempted);
    auto app = start_limited_app(options, false);
    if (!app)
        return print_unmeasured(name, app.error());

    SlowConnections slow(app->port, fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", app->port), attempted);
    if (slow.opened() < attempted)
        std::fprintf(stderr, "note: %d of %d slow connections opened: %s\n", slow.opened(), attempted, slow.failure().c_str());
    auto request = http_request("GET", HEALTH_PATH, app->port);
    (void)new_client_load(app->port, request, 200, 1, std::chrono::seconds(10));
    auto probes = new_client_load(app->port, request, 200, options.quick ? 20 : 200, std::chrono::seconds(1));
    auto footprint = process_footprint(app->session->program().pid());
    bool const alive = ::kill(app->session->program().pid(), 0) == 0 && footprint;
    if (!alive)
        return print_unmeasured(name, "the application ended; its log: " + app->session->program().log_text());
    if (probes.latencies_ms.empty())
        return print_unmeasured(name, probes.first_failure);
    if (probes.failures > 0)
        std::fprintf(stderr, "note: %zu new clients got no answer\n", probes.failures);
    print_figure({ .name = name,
        .unit = "ms",
        .zolta = percentile(probes.latencies_ms, 0.99),
        .baseline = std::nullopt,
        .target = below(50) });
    print_figure({ .name = fmt::format("resident memory meanwhile ({} slow connections attempted)", attempted),
        .unit = "MB",
        .zolta = static_cast<double>(footprint->resident_kb) / 1024.0,
        .baseline = std::nullopt,
        .target = below(200) });
}

// Threads and resident memory while 300 clients holding the REST key ask for streamed chats with prompts of a
// megabyte and never read the answers, and the resident memory some seconds after they have gone, each beside
// the application's own figure just before. The application runs under the usual limits of open files and
// starts its stand-in worker itself. The prompts' last message, which the stand-in's answer repeats a word to a
// frame, is a tenth of each: more than a client that does not read takes.
void unread_streams_figures(Options const& options)
{
    constexpr int STREAMS = 300;
    constexpr std::size_t PROMPT_BYTES = 1024 * 1024;
    auto const settle = options.quick ? 5s : 15s;
    std::string const name = fmt::format("{} unread streamed chats of 1 MB prompts", STREAMS);
    auto app = start_limited_app(options, true);
    if (!app)
        return print_unmeasured(name, app.error());
    auto const& api_key = app->api_key;
    auto chat = [&](std::string earlier, std::string last) {
        auto messages = Json::array();
        if (!earlier.empty())
            messages.push_back({ { "role", "user" }, { "content", std::move(earlier) } });
        messages.push_back({ { "role", "user" }, { "content", std::move(last) } });
        Json const body = { { "model", "standin-chat" }, { "stream", true }, { "messages", std::move(messages) } };
        return http_request("POST", "/v1/chat/completions", app->port, { { "x-api-key", api_key } }, body.dump());
    };

    // A chat read to its end first: the worker runs, and the loops and pools have all worked.
    {
        auto warm = RawConnection::open(app->port);
        if (!warm || !warm->send(chat("", "hello there")))
            return print_unmeasured(name, "the first chat could not be sent");
        auto answer = warm->read_streamed([](std::string_view, Clock::time_point) {});
        if (!answer || answer->status != 200)
            return print_unmeasured(name, answer ? fmt::format("the first chat was answered {}", answer->status) : answer.error());
    }
    std::this_thread::sleep_for(1s);
    pid_t const pid = app->session->program().pid();
    auto before = process_footprint(pid);
    if (!before)
        return print_unmeasured(name, before.error());

    std::string const word = std::string(1023, 'w') + " ";
    std::string earlier, last;
    while (last.size() < PROMPT_BYTES / 10)
        last += word;
    while (earlier.size() + last.size() < PROMPT_BYTES)
        earlier += word;
    std::string const request = chat(std::move(earlier), std::move(last));

    std::atomic<long> most_threads { 0 };
    std::atomic<long> most_resident_kb { 0 };
    std::jthread sampler([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (auto now = process_footprint(pid)) {
                most_threads = std::max(most_threads.load(), now->threads);
                most_resident_kb = std::max(most_resident_kb.load(), now->resident_kb);
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    std::atomic<int> sent { 0 };
    {
        std::vector<std::optional<RawConnection>> clients(STREAMS);
        {
            std::vector<std::jthread> senders;
            for (int index = 0; index < STREAMS; ++index) {
                senders.emplace_back([&, index] {
                    auto connection = RawConnection::open(app->port);
                    if (connection && connection->send(request))
                        ++sent;
                    if (connection)
                        clients[static_cast<std::size_t>(index)] = std::move(*connection);
                });
            }
        }
        // The streams run until the clients' and the application's buffers are full, then wait.
        std::this_thread::sleep_for(options.quick ? 2s : 10s);
        // The clients go without having read a byte.
    }
    std::this_thread::sleep_for(settle);
    sampler.request_stop();
    sampler.join();
    auto after = process_footprint(pid);
    if (!after)
        return print_unmeasured(name, after.error());
    if (sent < STREAMS)
        std::fprintf(stderr, "note: %d of %d chats were sent whole\n", sent.load(), STREAMS);
    auto const megabytes = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    print_figure({ .name = name + ": threads at most (baseline: just before)",
        .unit = "",
        .zolta = static_cast<double>(most_threads.load()),
        .baseline = static_cast<double>(before->threads),
        .target = below(64) });
    print_figure({ .name = name + ": resident memory at most (baseline: just before)",
        .unit = "MB",
        .zolta = megabytes(most_resident_kb.load()),
        .baseline = megabytes(before->resident_kb),
        .target = std::nullopt });
    print_figure({ .name = fmt::format("{}: resident memory {} s after the clients left (baseline: just before)", name,
                       std::chrono::duration_cast<std::chrono::seconds>(settle).count()),
        .unit = "MB",
        .zolta = megabytes(after->resident_kb),
        .baseline = megabytes(before->resident_kb),
        .target = added_below(64) });
}

void rest_figures(Options const& options)
{
    RestSetup setup;
    auto bare = start_bare_server(options, setup.scratch);
    if (!bare)
        return print_unmeasured("REST", bare.error());
    setup.bare = std::move(*bare);
    auto port = free_loopback_port();
    if (!port)
        return print_unmeasured("REST", port.error());
    auto session = AppSession::start(options.tree, *port);
    if (!session)
        return print_unmeasured("REST", session.error());
    setup.session = std::move(*session);

    auto const switched = Clock::now();
    auto info = setup.session->invoke("set_api_enabled", { { "enabled", true } });
    if (!info)
        return print_unmeasured("REST", info.error());
    auto answered = wait_for_health(*port, 10s);
    if (!answered)
        return print_unmeasured("REST API switched on to health answering", answered.error());
    print_figure({ .name = "REST API switched on to health answering (baseline: bare server from exec)",
        .unit = "ms",
        .zolta = milliseconds_between(switched, *answered),
        .baseline = setup.bare.ready_ms,
        .target = below(100) });
    setup.api_key = info->value("apiKey", "");

    std::vector<double> idle_health;
    throughput_figures(options, setup, idle_health);
    many_clients_figure(options, setup);
    slow_connections_figure(options, setup);
    oversized_head_figure(options, setup);
    unwanted_bodies_figure(options, setup);
    dripping_bodies_figure(options, setup);
    burst_memory_figures(options, setup);

    auto ai = setup.session->invoke("set_ai_api_enabled", { { "enabled", true } });
    auto base_url = setup.session->invoke("get_worker_base_url");
    auto token = setup.session->invoke("get_worker_token");
    if (!ai || !base_url || !token || !base_url->is_string() || !token->is_string()) {
        print_unmeasured("gateway", !ai ? ai.error() : !base_url ? base_url.error() : token ? "no worker address" : token.error());
    } else {
        auto url = base_url->get<std::string>();
        setup.worker_port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        setup.worker_token = token->get<std::string>();
        gateway_figures(options, setup);
    }
    health_under_load_figure(options, setup, idle_health);
}

}

int main(int argc, char** argv)
{
    auto arguments = read_bench_arguments(argc, argv);
    if (!arguments)
        return 2;
    // The slow-connection figure holds 2,000 connections open on each side; the servers started from here
    // inherit the limit.
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    startup_figures(*arguments);
    rest_figures(*arguments);
    exhaustion_figures(*arguments);
    unread_streams_figures(*arguments);
    return 0;
}
