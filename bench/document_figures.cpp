// Figures of documents read from outside the application, whatever their door. Imports of the largest flow the
// application accepts (a file of 64 MiB) through the page's bridge (import_flow_file): one alone, twenty at once,
// and one followed by twenty readers of the flow it made (10 over REST, 10 through the bridge); for each the
// resident memory at the peak and 15 s after, beside the memory just before, how long one import takes, and how
// many of those made at once failed (none should: they wait for room in turn). Then the command thread: the longest
// a cheap command (get_platform) waits for its answer while four prompt lists of 127 MiB load, the memory
// meanwhile, and how long the application takes to end after SIGTERM while they load. Last, twenty restores at once
// of a backup of that flow (store_restore_backup), with the memory at the peak and after.
// Each group runs in a freshly started application. scripts/bench.sh gathers the rows.
//
// Usage: bench_document_figures [--quick | --smoke] [--build-dir DIR]
//   --quick      a shorter wait before the memory is taken again, imports of a flow of 16 MiB, 4 of them at once,
//                prompt lists of 16 MiB and 4 restores at once, so that the whole benchmark stays short
//   --smoke      as --quick with a flow and prompt lists of 4 MiB (a sanitized build, which only shows that the
//                program runs)
//   --build-dir  the build tree holding quorvex-app and worker-bin/ (default: the tree of this program)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/outside_file.h"
#include "flows/flow_file_reads.h"
#include "support/app_load.h"
#include "support/app_session.h"
#include "support/child_program.h"
#include "support/figure_table.h"
#include "support/peak_resident.h"
#include "support/raw_http.h"

using namespace zolta;
using namespace zolta::bench;
using namespace std::chrono_literals;

namespace {

constexpr int IMPORTS_AT_ONCE = 20;
constexpr int QUICK_IMPORTS_AT_ONCE = 4;
constexpr std::size_t QUICK_PROMPT_LIST_BYTES = 16 * 1024 * 1024;
constexpr int READERS_PER_SERVER = 10;
constexpr int PROMPT_LISTS = 4;
constexpr double PEAK_LIMIT_MB = 600;
constexpr double RESTORES_PEAK_LIMIT_MB = 800;
constexpr double ONE_IMPORT_LIMIT_MB = 200;

// The flow the imports read. In full, the largest an import accepts: steps that carry long texts, as large as a flow
// file may be once the import has written it in the indented form of flow files (which takes about 70 bytes a step
// more than this compact text), so that the readers after it can read what it wrote. Quick, a quarter of it.
struct ImportedFlow {
    std::string name;
    std::string text;
};

ImportedFlow imported_flow(BenchArguments const& options)
{
    constexpr std::size_t WRITTEN_ROOM = 256 * 1024;
    std::size_t const file_bytes = options.document_bytes(flows::MAX_FLOW_FILE_BYTES, flows::MAX_FLOW_FILE_BYTES / 4);
    std::size_t const BYTES = file_bytes - WRITTEN_ROOM;
    std::string const tail = "]}";
    std::string text = R"({"id":"largest","title":"Largest","nodes":[)";
    for (int index = 0;; ++index) {
        auto const head = fmt::format(R"({}{{"id":"n{}","type":"type","params":{{"text":")", index ? "," : "", index);
        auto const fixed = text.size() + head.size() + 3 + tail.size();
        if (fixed >= BYTES)
            break;
        text += head + std::string(std::min<std::size_t>(BYTES - fixed, 64 * 1024), 'x') + "\"}}";
    }
    return { options.quick ? fmt::format("a flow of {} MiB", file_bytes >> 20) : "the largest flow accepted (64 MiB)",
        text + tail };
}

// A prompt list of prompts of a few lines each, up to `bytes`.
std::string prompt_list(std::size_t bytes)
{
    std::string const prompt = "A lighthouse on a cliff at dawn, waves below,\ngulls over the water, soft warm light, "
                               "wide angle, photographic detail";
    std::string text;
    text.reserve(bytes);
    while (text.size() + prompt.size() + 2 <= bytes)
        text += prompt + "\n\n";
    return text;
}

// `count` calls of one command at once, each on a connection of its own: the resident memory at the peak while they
// run. Each call's reply, or what came instead, goes to `take` as it comes, from the call's own thread.
double peak_of_calls_at_once(AppSession& app, int count, std::string const& command, nlohmann::json const& arguments,
    std::function<void(Result<nlohmann::json> const&)> const& take)
{
    PeakResident peak(app.program().pid());
    {
        std::vector<std::jthread> clients;
        for (int index = 0; index < count; ++index)
            clients.emplace_back([&] { take(invoke_alone(app, command, arguments)); });
    }
    return peak.peak_mb();
}

// One client's request on its own connection: nothing when a whole 200 answer came, else what came instead.
std::optional<std::string> unanswered(std::uint16_t port, std::string const& request)
{
    auto connection = RawConnection::open(port, 600s);
    if (!connection)
        return connection.error();
    if (auto sent = connection->send(request); !sent)
        return sent.error();
    auto response = connection->read_response();
    if (!response)
        return response.error();
    if (response->status != 200 || response->body.empty() || response->body.starts_with(R"({"ok":false)"))
        return fmt::format("{} {}", response->status, response->body.substr(0, 200));
    return std::nullopt;
}

void import_figures(BenchArguments const& options)
{
    auto const settle = options.quick ? 3s : 15s;
    auto session = start_loaded_app(options);
    if (!session)
        return print_unmeasured("imports of the largest flow accepted", session.error());
    auto const flow = imported_flow(options);
    auto& app = *session->app;
    auto const pid = app.program().pid();
    auto const source = app.data_dir().parent_path().parent_path() / "largest.json";
    std::ofstream(source, std::ios::binary) << flow.text;
    nlohmann::json const import_arguments = { { "path", source.string() } };

    // One alone.
    {
        auto const before = resident_mb(pid);
        PeakResident peak(pid);
        auto const started = Clock::now();
        auto reply = invoke_alone(app, "import_flow_file", import_arguments);
        auto const took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        auto const at_peak = peak.peak_mb();
        if (!reply || !reply->value("ok", false)) {
            print_unmeasured("one import of " + flow.name, reply ? reply->dump() : reply.error());
        } else {
            std::this_thread::sleep_for(settle);
            print_figure({ .name = fmt::format("one import of {}: time", flow.name),
                .unit = "ms",
                .zolta = took,
                .baseline = std::nullopt,
                .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = 15'000 } });
            print_memory("resident memory, one import of " + flow.name, before, at_peak,
                resident_mb(pid), settle, ONE_IMPORT_LIMIT_MB);
        }
    }

    // Twenty at once: those that find no memory free wait for it in their turn, and every one is made.
    int const at_once = options.quick ? QUICK_IMPORTS_AT_ONCE : IMPORTS_AT_ONCE;
    {
        auto const before = resident_mb(pid);
        std::atomic<int> failed { 0 };
        std::mutex mutex;
        std::string failure;
        auto const at_peak = peak_of_calls_at_once(app, at_once, "import_flow_file", import_arguments,
            [&](Result<nlohmann::json> const& reply) {
                if (reply && reply->value("ok", false))
                    return;
                ++failed;
                std::lock_guard lock(mutex);
                failure = reply ? reply->dump() : reply.error();
            });
        if (failed > 0)
            std::fprintf(stderr, "note: %d imports at once, %d failed: %s\n", at_once, failed.load(), failure.substr(0, 300).c_str());
        auto const name = fmt::format("{} imports of {} at once", at_once, flow.name);
        print_figure({ .name = name + ": imports that failed",
            .unit = "",
            .zolta = static_cast<double>(failed.load()),
            .baseline = std::nullopt,
            .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = 1 } });
        std::this_thread::sleep_for(settle);
        print_memory("resident memory, " + name, before, at_peak, resident_mb(pid), settle, PEAK_LIMIT_MB);
    }

    // One import, then twenty readers of the flow it made.
    {
        auto const before = resident_mb(pid);
        double at_peak = 0;
        std::atomic<int> whole { 0 };
        std::mutex mutex;
        std::string other;
        {
            PeakResident peak(pid);
            auto reply = invoke_alone(app, "import_flow_file", import_arguments);
            if (!reply || !reply->value("ok", false))
                return print_unmeasured("an import, then 20 readers", reply ? reply->dump() : reply.error());
            auto const id = (*reply)["value"].value("flowId", "");
            auto const rest_read = http_request("GET", fmt::format("/api/v1/flows/{}", id), app.rest_port(),
                { { "x-api-key", session->api_key } });
            auto const bridge_read = http_request("POST", "/__bridge/invoke", app.ui_port(),
                { { "x-zolta-bridge-token", app.token() } },
                fmt::format(R"({{"cmd":"load_flow_file","args":{{"flowId":"{}"}}}})", id));
            {
                std::vector<std::jthread> clients;
                auto const read = [&](std::uint16_t port, std::string const& request) {
                    auto missing = unanswered(port, request);
                    if (!missing) {
                        ++whole;
                        return;
                    }
                    std::lock_guard lock(mutex);
                    other = std::move(*missing);
                };
                for (int index = 0; index < READERS_PER_SERVER; ++index) {
                    clients.emplace_back([&] { read(app.rest_port(), rest_read); });
                    clients.emplace_back([&] { read(app.ui_port(), bridge_read); });
                }
            }
            at_peak = peak.peak_mb();
        }
        if (whole != 2 * READERS_PER_SERVER)
            std::fprintf(stderr, "note: %d of %d readers answered whole; another answer: %s\n", whole.load(),
                2 * READERS_PER_SERVER, other.c_str());
        std::this_thread::sleep_for(settle);
        print_memory(fmt::format("resident memory, an import of {}, then {} readers of it", flow.name,
                         2 * READERS_PER_SERVER),
            before, at_peak, resident_mb(pid), settle, PEAK_LIMIT_MB);
    }
}

// Starts the four loads of the prompt list, each on a connection of its own; answers once they are sent.
std::vector<std::jthread> load_prompt_lists(AppSession& app, std::filesystem::path const& list, std::atomic<int>& loaded)
{
    std::vector<std::jthread> loads;
    for (int index = 0; index < PROMPT_LISTS; ++index) {
        loads.emplace_back([&app, list, &loaded] {
            auto reply = invoke_alone(app, "load_prompts_from_txt", { { "filePath", list.string() } });
            if (reply && reply->value("ok", false))
                ++loaded;
        });
    }
    return loads;
}

void command_thread_figures(BenchArguments const& options)
{
    auto const settle = options.quick ? 3s : 15s;
    auto session = start_loaded_app(options);
    if (!session)
        return print_unmeasured("a cheap command while prompt lists load", session.error());
    auto& app = *session->app;
    auto const pid = app.program().pid();
    auto const list = app.data_dir().parent_path().parent_path() / "prompts.txt";
    // Just within the largest document read from a file.
    std::ofstream(list, std::ios::binary)
        << prompt_list(options.document_bytes(MAX_DOCUMENT_FILE_BYTES - 1024 * 1024, QUICK_PROMPT_LIST_BYTES));
    auto const list_mb = static_cast<double>(std::filesystem::file_size(list)) / (1024 * 1024);

    auto const before = resident_mb(pid);
    std::atomic<int> loaded { 0 };
    double slowest_ms = 0;
    int asked = 0;
    double at_peak = 0;
    {
        PeakResident peak(pid);
        auto loads = load_prompt_lists(app, list, loaded);
        // A cheap command every 50 ms until every list is in.
        while (loaded < PROMPT_LISTS && asked < 20'000) {
            auto const started = Clock::now();
            auto reply = invoke_alone(app, "get_platform", nlohmann::json::object());
            auto const took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            if (reply && reply->value("ok", false)) {
                slowest_ms = std::max(slowest_ms, took);
                ++asked;
            }
            std::this_thread::sleep_for(50ms);
        }
        loads.clear();
        at_peak = peak.peak_mb();
    }
    auto const name = fmt::format("{} prompt lists of {:.0f} MiB loading", PROMPT_LISTS, list_mb);
    if (loaded != PROMPT_LISTS)
        std::fprintf(stderr, "note: %d of %d prompt lists loaded\n", loaded.load(), PROMPT_LISTS);
    print_figure({ .name = fmt::format("get_platform answered while {}: the slowest of {}", name, asked),
        .unit = "ms",
        .zolta = slowest_ms,
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = 500 } });
    std::this_thread::sleep_for(settle);
    print_memory("resident memory, " + name, before, at_peak, resident_mb(pid), settle, PEAK_LIMIT_MB);

    // The exit while they load, and an import besides.
    std::atomic<int> loaded_again { 0 };
    auto loads = load_prompt_lists(app, list, loaded_again);
    auto const source = app.data_dir().parent_path().parent_path() / "largest.json";
    std::ofstream(source, std::ios::binary) << imported_flow(options).text;
    std::jthread import([&] { (void)invoke_alone(app, "import_flow_file", { { "path", source.string() } }); });
    // The loads are under way once the process has grown by a list's worth.
    auto const grown = Clock::now() + 30s;
    while (resident_mb(pid) < before + list_mb && Clock::now() < grown)
        std::this_thread::sleep_for(5ms);
    auto const took = app.program().time_the_end(30s);
    auto const exit_name = fmt::format("the exit after SIGTERM while {} and a flow is imported", name);
    if (!took)
        return print_unmeasured(exit_name, took.error());
    print_figure({ .name = exit_name,
        .unit = "ms",
        .zolta = took->count(),
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = 1000 } });
}

// Restores of a backup of the flow the imports read, all at once: those that find no memory free wait for it.
void restore_figures(BenchArguments const& options)
{
    auto const settle = options.quick ? 3s : 15s;
    auto session = start_loaded_app(options);
    int const at_once = options.quick ? QUICK_IMPORTS_AT_ONCE : IMPORTS_AT_ONCE;
    auto const flow = imported_flow(options);
    auto const name = fmt::format("{} restores of a backup of {} at once", at_once, flow.name);
    if (!session)
        return print_unmeasured(name, session.error());
    auto& app = *session->app;
    auto const pid = app.program().pid();
    auto const backups = app.data_dir() / "flows-backup";
    std::filesystem::create_directories(backups);
    auto const backup = backups / "largest--1.0.0--1.json";
    std::ofstream(backup, std::ios::binary) << flow.text;
    nlohmann::json const arguments = { { "slug", "largest" }, { "backupPath", backup.string() } };

    auto const before = resident_mb(pid);
    std::atomic<int> restored { 0 };
    std::mutex mutex;
    std::string other;
    auto const at_peak = peak_of_calls_at_once(app, at_once, "store_restore_backup", arguments,
        [&](Result<nlohmann::json> const& reply) {
            if (reply && reply->value("ok", false)) {
                ++restored;
                return;
            }
            std::lock_guard lock(mutex);
            other = reply ? reply->dump() : reply.error();
        });
    if (restored != at_once)
        std::fprintf(stderr, "note: %d of %d restores made; another answer: %s\n", restored.load(), at_once,
            other.substr(0, 300).c_str());
    std::this_thread::sleep_for(settle);
    print_memory("resident memory, " + name, before, at_peak, resident_mb(pid), settle, RESTORES_PEAK_LIMIT_MB);
}

}

int main(int argc, char** argv)
{
    auto arguments = read_bench_arguments(argc, argv);
    if (!arguments)
        return 2;
    import_figures(*arguments);
    command_thread_figures(*arguments);
    restore_figures(*arguments);
    return 0;
}
