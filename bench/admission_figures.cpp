// Figures of admission at the door: what the documents' budget lets through when more callers ask than it holds,
// each group in a freshly started application.
// - Imports of distinct flows of 60 MB at once (8, then 20) while a REST run of a flow that waits 40 s is in flight
//   at the worker: how many imports were made and in how long, whether the run ended well, how many worker processes
//   the application ran meanwhile (one: a busy worker is still the worker), the slowest answers meanwhile to the
//   cheap commands (get_platform, get_flow_trust, an import of a flow of 1 KB) and to a listing and a read of a flow
//   of 3 MB, and the resident memory at the peak beside the bound the documents' budget states.
// - Interface runs at once (run_workflow_json) whose flows hold 30 MB of text each, with a worker that sends each
//   run's first answer late: how many ended well, and the resident memory at the peak beside the same bound.
// - How soon a caller that goes while it waits at the door leaves it: a server whose route waits for room that
//   never comes, and clients that close their side (as a browser closing its tab does) or reset their connection.
//
// Usage: bench_admission_figures [--quick | --smoke] [--build-dir DIR]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/document_room.h"
#include "net/http_server.h"
#include "support/app_load.h"
#include "support/app_session.h"
#include "support/figure_table.h"
#include "support/flow_sources.h"
#include "support/peak_resident.h"
#include "support/raw_http.h"

using namespace zolta;
using namespace zolta::bench;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MB = 1000 * 1000;
constexpr double MIB = 1024.0 * 1024.0;
constexpr double CHEAP_LIMIT_MS = 500;
constexpr double READ_LIMIT_MS = 1000;
constexpr auto PATIENCE = 900s;

std::size_t sized(BenchArguments const& options, std::size_t full)
{
    return options.smoke ? full / 16 : options.quick ? full / 4 : full;
}

double seconds_since(Clock::time_point started)
{
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// What documents may hold at once by the budget's own statement (core/document_room.h): the medium share, plus the
// large share or the one room larger than it, plus a small room for each operation in flight; beside what the process
// held before and what its allocator keeps of blocks just given back.
double stated_bound_mb(double before_mb, std::size_t largest_room_bytes, int operations)
{
    auto const budget = static_cast<double>(DOCUMENT_BUDGET_BYTES);
    auto const medium_share = budget / MEDIUM_ROOMS_SHARE_PART;
    auto const large = std::max(budget - medium_share, static_cast<double>(largest_room_bytes));
    auto const small = static_cast<double>(SMALL_ROOM_BYTES) * operations;
    constexpr double ALLOCATOR_SLACK_MB = 64;
    return before_mb + (medium_share + large + small) / MB + ALLOCATOR_SLACK_MB;
}

// The worker processes the application runs while this lives: every one seen, by process id.
class WorkerWatch {
public:
    explicit WorkerWatch(pid_t app)
        : m_watch([this, app](std::stop_token stop) {
            while (!stop.stop_requested()) {
                look(app);
                std::this_thread::sleep_for(100ms);
            }
        })
    {
    }

    std::size_t seen()
    {
        std::lock_guard lock(m_mutex);
        return m_seen.size();
    }

private:
    void look(pid_t app)
    {
        std::error_code ignored;
        for (auto const& entry : std::filesystem::directory_iterator("/proc", ignored)) {
            auto const name = entry.path().filename().string();
            if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            auto const comm_end = text.rfind(')');
            auto const comm_start = text.find('(');
            if (comm_end == std::string::npos || comm_start == std::string::npos)
                continue;
            if (text.substr(comm_start + 1, comm_end - comm_start - 1) != "quorvex-worker")
                continue;
            // After ") S " comes the parent's id.
            auto const parent = std::atoi(text.c_str() + comm_end + 4);
            if (parent == app) {
                std::lock_guard lock(m_mutex);
                m_seen.insert(std::stoi(name));
            }
        }
    }

    std::mutex m_mutex;
    std::set<int> m_seen;
    std::jthread m_watch;
};

void print_slowest(std::string const& name, CommandProbe& probe, std::string const& what, double limit_ms)
{
    auto const slowest = probe.stop();
    if (probe.failed() > 0)
        std::fprintf(stderr, "note: %s: %d of %d %s went unanswered\n", name.c_str(), probe.failed(),
            probe.asked() + probe.failed(), what.c_str());
    print_figure({ .name = fmt::format("{}: {} meanwhile, the slowest", name, what),
        .unit = "ms",
        .zolta = slowest,
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = limit_ms } });
}

// `count` imports of distinct flows of `full_bytes` at once, started 2 s into a REST run of a flow that waits 40 s.
void imports_beside_a_run(BenchArguments const& options, int count, std::size_t full_bytes)
{
    auto const bytes = sized(options, full_bytes);
    auto const name = fmt::format("{} imports of distinct flows of {:.0f} MB beside a run of 40 s", count,
        static_cast<double>(bytes) / MB);
    auto loaded = start_loaded_app(options);
    if (!loaded)
        return print_unmeasured(name, loaded.error());
    auto& app = *loaded->app;
    auto const pid = app.program().pid();
    ImportSources const sources(app, "distinct", count, bytes);
    ImportSources const small(app, "small", 1, 1000);
    write_user_flow(app, "three-mb", long_text_flow("three-mb", 3 * MB));
    write_user_flow(app, "forty-seconds",
        R"({"id":"forty-seconds","nodes":[{"id":"wait","type":"standin_delay","params":{"ms":40000}}]})");
    auto const before = resident_mb(pid);
    WorkerWatch workers(pid);

    std::atomic<bool> run_ended_well { false };
    std::string run_failure;
    std::jthread run([&] {
        auto connection = RawConnection::open(app.rest_port(), PATIENCE);
        if (!connection) {
            run_failure = connection.error();
            return;
        }
        auto reply = connection->exchange(http_request("POST", "/api/v1/flows/forty-seconds/run", app.rest_port(),
            { { "x-api-key", loaded->api_key } }, "{}"));
        if (!reply) {
            run_failure = reply.error();
            return;
        }
        auto const answer = Json::parse(reply->body, nullptr, false);
        run_ended_well = reply->status == 200 && !answer.is_discarded() && answer.value("success", false);
        if (!run_ended_well)
            run_failure = fmt::format("{} {}", reply->status, reply->body.substr(0, 300));
    });
    std::this_thread::sleep_for(2s);

    std::atomic<int> failed { 0 };
    std::string failure;
    std::mutex failure_mutex;
    double at_peak = 0;
    auto const started = Clock::now();
    double took = 0;
    {
        CommandProbe platform(app, "get_platform", 100ms);
        CommandProbe trust(app, "get_flow_trust", 250ms);
        CommandProbe small_import(app, "import_flow_file", 1s, { { "path", small.paths.front().string() } });
        CommandProbe listing(app, "list_flow_files", 250ms);
        CommandProbe read(app, "load_flow_file", 500ms, { { "flowId", "three-mb" } });
        PeakResident peak(pid);
        {
            std::vector<std::jthread> imports;
            for (auto const& source : sources.paths) {
                imports.emplace_back([&, source] {
                    auto reply = invoke_alone(app, "import_flow_file", { { "path", source.string() } });
                    if (!reply || !reply->value("ok", false)) {
                        ++failed;
                        std::lock_guard lock(failure_mutex);
                        failure = reply ? reply->dump().substr(0, 300) : reply.error();
                    }
                });
            }
        }
        took = seconds_since(started);
        at_peak = peak.peak_mb();
        print_slowest(name, platform, "get_platform", CHEAP_LIMIT_MS);
        print_slowest(name, trust, "get_flow_trust", CHEAP_LIMIT_MS);
        print_slowest(name, small_import, "import_flow_file of 1 KB", CHEAP_LIMIT_MS);
        print_slowest(name, listing, "list_flow_files", READ_LIMIT_MS);
        print_slowest(name, read, "load_flow_file of 3 MB", READ_LIMIT_MS);
    }
    run.join();
    if (failed > 0)
        std::fprintf(stderr, "note: %s: %d of %d failed: %s\n", name.c_str(), failed.load(), count, failure.c_str());
    if (!run_ended_well)
        std::fprintf(stderr, "note: %s: the run of 40 s did not end well: %s\n", name.c_str(), run_failure.c_str());
    print_figure({ .name = name + ": imports made",
        .unit = "",
        .zolta = static_cast<double>(count - failed.load()),
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::AtLeast, .limit = static_cast<double>(count) } });
    print_figure({ .name = name + ": all made in", .unit = "s", .zolta = took, .baseline = std::nullopt, .target = std::nullopt });
    print_figure({ .name = name + ": the run ended well",
        .unit = "",
        .zolta = run_ended_well ? 1.0 : 0.0,
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::AtLeast, .limit = 1 } });
    print_figure({ .name = name + ": worker processes run",
        .unit = "",
        .zolta = static_cast<double>(workers.seen()),
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = 1.5 } });
    // An import holds its flow's text, its values and the text it writes: some three times the file.
    print_figure({ .name = name + ": resident memory at the peak",
        .unit = "MB",
        .zolta = at_peak,
        .baseline = before,
        .target = Target { .measure = Measure::Value,
            .goal = Goal::Below,
            .limit = stated_bound_mb(before, 3 * bytes, count + 8) } });
}

// `count` interface runs at once of flows holding `full_bytes` of text each, the worker sending each run's first
// answer `head_delay` late: how many ended well, and the memory at the peak.
void late_runs_with_large_bodies(BenchArguments const& options, int count, std::size_t full_bytes,
    std::chrono::milliseconds head_delay)
{
    auto const bytes = sized(options, full_bytes);
    auto const name = fmt::format("{} interface runs at once of flows of {:.0f} MB whose worker answers {} s late", count,
        static_cast<double>(bytes) / MB, head_delay.count() / 1000);
    auto loaded = start_loaded_app(options);
    if (!loaded)
        return print_unmeasured(name, loaded.error());
    auto& app = *loaded->app;
    auto const pid = app.program().pid();
    auto const before = resident_mb(pid);
    std::atomic<int> failed { 0 };
    std::string failure;
    std::mutex failure_mutex;
    double at_peak = 0;
    auto const started = Clock::now();
    {
        PeakResident peak(pid);
        std::vector<std::jthread> runs;
        for (int index = 0; index < count; ++index) {
            runs.emplace_back([&, index] {
                auto flow = Json::parse(long_text_flow(fmt::format("late-{}", index), bytes));
                flow["__standin"] = { { "delay_ms", head_delay.count() } };
                auto reply = invoke_alone(app, "run_workflow_json",
                    { { "flowJson", std::move(flow) }, { "runId", fmt::format("late-run-{}", index) } });
                if (!reply || !reply->value("ok", false)) {
                    ++failed;
                    std::lock_guard lock(failure_mutex);
                    failure = reply ? reply->dump().substr(0, 300) : reply.error();
                }
            });
        }
        runs.clear();
        at_peak = peak.peak_mb();
    }
    if (failed > 0)
        std::fprintf(stderr, "note: %s: %d of %d failed: %s\n", name.c_str(), failed.load(), count, failure.c_str());
    print_figure({ .name = name + ": ended well",
        .unit = "",
        .zolta = static_cast<double>(count - failed.load()),
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::AtLeast, .limit = static_cast<double>(count) } });
    print_figure({ .name = name + ": all ended in", .unit = "s", .zolta = seconds_since(started), .baseline = std::nullopt, .target = std::nullopt });
    // The page's bodies wait on the interface's server, within its own budget for bodies; a run's body to the worker
    // takes its room at the door until the worker has it.
    print_figure({ .name = name + ": resident memory at the peak",
        .unit = "MB",
        .zolta = at_peak,
        .baseline = before,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = stated_bound_mb(before, 2 * bytes, count) + 256 } });
}

// How long after its client closes its side, or resets its connection, a request that waits at the door for room
// that never comes leaves it: the slowest of `rounds` for each.
void callers_leave_the_door(int rounds)
{
    auto const name = std::string("a waiting caller that goes leaves the door");
    DocumentDoor door(64 * 1024 * 1024);
    auto held = door.admit(48 * 1024 * 1024, {});
    struct Left {
        std::mutex mutex;
        std::promise<void> ended;
    };
    auto left = std::make_shared<Left>();
    net::HttpRouter router;
    router.add("GET", "/room", [&door, left](net::HttpRequest const& request) {
        auto room = door.admit(40 * 1024 * 1024, request.caller());
        std::lock_guard lock(left->mutex);
        left->ended.set_value();
        return net::HttpResponse::text(room ? 200 : 503, "");
    });
    auto server = net::HttpServer::start({}, std::move(router));
    if (!held || !server)
        return print_unmeasured(name, server ? "no room" : server.error());
    for (bool const reset : { false, true }) {
        double slowest_ms = 0;
        for (int round = 0; round < rounds; ++round) {
            std::future<void> ended;
            {
                std::lock_guard lock(left->mutex);
                left->ended = std::promise<void>();
                ended = left->ended.get_future();
            }
            auto connection = RawConnection::open((*server)->port(), 10s);
            if (!connection || !connection->send("GET /room HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
                return print_unmeasured(name, "no connection");
            while (door.waiting() == 0)
                std::this_thread::sleep_for(100us);
            auto const gone = Clock::now();
            if (reset)
                connection->reset();
            else
                connection->close_sending();
            if (ended.wait_for(60s) != std::future_status::ready)
                return print_unmeasured(name, "a wait outlived its caller by a minute");
            slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - gone).count());
        }
        print_figure({ .name = fmt::format("{} ({}), the slowest of {}", name,
                           reset ? "the connection reset" : "the client's side closed", rounds),
            .unit = "ms",
            .zolta = slowest_ms,
            .baseline = std::nullopt,
            .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = 100 } });
    }
    (*server)->stop();
}

}

int main(int argc, char** argv)
{
    auto arguments = read_bench_arguments(argc, argv);
    if (!arguments)
        return 2;
    auto const& options = *arguments;
    callers_leave_the_door(options.quick || options.smoke ? 5 : 20);
    imports_beside_a_run(options, 8, 60 * MB);
    imports_beside_a_run(options, 20, 60 * MB);
    late_runs_with_large_bodies(options, 30, 30 * MB, options.smoke ? 5s : 60s);
    return 0;
}
