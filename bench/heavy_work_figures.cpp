// Figures of ordinary heavy work, each group in a freshly started application: flow runs whose results are large
// (scraped pages, pictures as data addresses), several at once, over REST, streamed and through the interface;
// imports of a large flow at once; a long flow of small steps imported and run alone. For each group: how many of
// its runs or imports failed (none should: what finds no memory free waits for it), the resident memory at the peak
// and 15 s after beside the memory just before, and the slowest answer to a cheap command (get_platform) meanwhile.
// The stand-in worker makes the large results from the flows' steps (standin_large_output); an interface run has
// ended well when the worker has it done, not stopped (a dropped stream stops it), and its end on the page's event
// stream is counted besides.
//
// Usage: bench_heavy_work_figures [--quick | --smoke] [--build-dir DIR]
//   --quick      results and flows a quarter as large, and a shorter wait before the memory is taken again
//   --smoke      a sixteenth (a sanitized build, which only shows that the program runs)
//   --build-dir  the build tree holding quorvex-app and worker-bin/ (default: the tree of this program)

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

#include "support/app_load.h"
#include "support/app_session.h"
#include "support/child_program.h"
#include "support/figure_table.h"
#include "support/peak_resident.h"
#include "support/raw_http.h"
#include "support/small_steps_flow.h"

using namespace zolta;
using namespace zolta::bench;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr std::size_t MB = 1000 * 1000;
constexpr double RUNS_PEAK_LIMIT_MB = 2000;
constexpr double CHEAP_COMMAND_LIMIT_MS = 500;
// How long a run or an import may take before the benchmark counts it as failed.
constexpr auto PATIENCE = 600s;

// What one group did: how many of its runs or imports failed, and one of the failures.
struct Outcome {
    std::atomic<int> failed { 0 };
    std::mutex mutex;
    std::string failure;

    void fail(std::string why)
    {
        ++failed;
        std::lock_guard lock(mutex);
        failure = std::move(why);
    }
};

struct Group {
    std::string name;
    int count { 1 };
    double peak_limit_mb { RUNS_PEAK_LIMIT_MB };
    // Runs the group's `count` pieces of work at once, each on a thread of its own.
    std::function<void(LoadedApp& loaded, int index, Outcome& outcome)> work;
    // Before the memory is taken: what the group needs in place (flows written, a listener started).
    std::function<void(LoadedApp& loaded)> prepare {};
};

std::chrono::seconds settle_time(BenchArguments const& options)
{
    return options.quick || options.smoke ? 3s : 15s;
}

std::size_t sized(BenchArguments const& options, std::size_t full)
{
    return options.smoke ? full / 16 : options.quick ? full / 4 : full;
}

Json large_output_flow(std::string const& id, std::size_t bytes)
{
    return { { "id", id }, { "title", "Large result" },
        { "nodes", Json::array({ { { "id", "scrape" }, { "type", "standin_large_output" }, { "params", { { "bytes", bytes } } } } }) } };
}

void write_user_flow(AppSession& app, std::string const& id, std::string const& text)
{
    std::filesystem::create_directories(app.data_dir() / "flows");
    std::ofstream(app.data_dir() / "flows" / (id + ".json"), std::ios::binary) << text;
}

// A flow of long texts up to `bytes`, as a flow that types long texts has them.
std::string long_text_flow(std::string const& id, std::size_t bytes)
{
    std::string text = fmt::format(R"({{"id":"{}","title":"Long texts","nodes":[)", id);
    for (int index = 0; text.size() + 128 < bytes; ++index) {
        auto const head = fmt::format(R"({}{{"id":"n{}","type":"type","params":{{"text":")", index ? "," : "", index);
        auto const filler = std::min<std::size_t>(bytes - text.size() - head.size() - 64, 64 * 1024);
        text += head + std::string(filler, 'x') + "\"}}";
    }
    return text + "]}";
}

// One REST run of `flow`, or a streamed one: whether it answered its whole output.
void rest_run(LoadedApp& loaded, std::string const& flow, bool streamed, std::size_t output_bytes, Outcome& outcome)
{
    auto connection = RawConnection::open(loaded.app->rest_port(), PATIENCE);
    if (!connection)
        return outcome.fail(connection.error());
    auto const path = fmt::format("/api/v1/flows/{}/{}", flow, streamed ? "stream" : "run");
    auto reply = connection->exchange(http_request("POST", path, loaded.app->rest_port(), { { "x-api-key", loaded.api_key } }, "{}"));
    if (!reply)
        return outcome.fail(reply.error());
    if (reply->status != 200)
        return outcome.fail(fmt::format("{} {}", reply->status, reply->body.substr(0, 200)));
    if (streamed) {
        if (!reply->body.ends_with("data: [DONE]\n\n") || reply->body.find(R"("x_formatted")") == std::string::npos
            || reply->body.size() < output_bytes)
            outcome.fail(reply->body.substr(0, 300));
        return;
    }
    auto const answer = Json::parse(reply->body, nullptr, false);
    if (answer.is_discarded() || !answer.value("success", false))
        return outcome.fail(reply->body.substr(0, 300));
    auto const output = answer["output"];
    if (output_bytes > 0 && (!output.is_object() || output.value("response", "").size() != output_bytes))
        outcome.fail("the output came back short");
}

// How the worker says a run ended: "done", "error", "stopped", or what went wrong asking.
std::string worker_run_status(LoadedApp& loaded, std::string const& run_id)
{
    auto base = loaded.app->invoke("get_worker_base_url");
    auto token = loaded.app->invoke("get_worker_token");
    if (!base || !token || !base->is_string() || !token->is_string())
        return "unknown worker";
    auto const url = base->get<std::string>();
    auto const port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    auto connection = RawConnection::open(port, PATIENCE);
    if (!connection)
        return connection.error();
    auto reply = connection->exchange(http_request("GET",
        fmt::format("/__standin/runs/{}/wait?timeout_ms={}", run_id, std::chrono::milliseconds(PATIENCE).count()), port,
        { { "x-quorvex-worker-token", token->get<std::string>() } }));
    if (!reply)
        return reply.error();
    auto const summary = Json::parse(reply->body, nullptr, false);
    return summary.is_object() ? summary.value("status", "none") : reply->body.substr(0, 200);
}

// Reads the page's event stream as a page does: each frame in turn, a payload held apart fetched in its place,
// so that the application may let it go, and counts the ends of interface runs it delivers while it lives.
class StreamEnds {
public:
    explicit StreamEnds(AppSession& app)
        : m_reader([this, &app](std::stop_token stop) {
            auto connection = RawConnection::open(app.ui_port(), PATIENCE);
            if (!connection || !connection->send(http_request("GET", "/__bridge/events", app.ui_port(),
                                   { { "x-zolta-bridge-token", app.token() }, { "Accept", "text/event-stream" } })))
                return;
            std::string pending;
            (void)connection->read_streamed([&](std::string_view piece, Clock::time_point) {
                if (stop.stop_requested())
                    return;
                pending += piece;
                for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
                    read_frame(app, std::string_view(pending).substr(0, end));
                    pending.erase(0, end + 2);
                }
            });
        })
    {
    }

    // Once the application has gone, which ends the stream.
    int ends() const { return m_ends; }

private:
    void read_frame(AppSession& app, std::string_view frame)
    {
        auto const data = frame.find("data: ");
        if (data == std::string_view::npos)
            return;
        auto const record = Json::parse(frame.substr(data + 6), nullptr, false);
        if (!record.is_object())
            return;
        Json payload = record.value("payload", Json());
        if (record.contains("held")) {
            auto const id = record.value("id", std::uint64_t { 0 });
            auto connection = RawConnection::open(app.ui_port(), PATIENCE);
            if (!connection)
                return;
            auto fetched = connection->exchange(http_request("GET", fmt::format("/__bridge/event-payload?id={}", id),
                app.ui_port(), { { "x-zolta-bridge-token", app.token() } }));
            if (!fetched)
                return;
            payload = Json::parse(fetched->body, nullptr, false).value("value", Json());
        }
        if (payload.is_object() && payload.value("type", "") == "flow_stream_end")
            ++m_ends;
    }

    std::atomic<int> m_ends { 0 };
    std::jthread m_reader;
};

void run_group(BenchArguments const& options, Group const& group)
{
    auto loaded = start_loaded_app(options);
    if (!loaded)
        return print_unmeasured(group.name, loaded.error());
    auto& app = *loaded->app;
    auto const pid = app.program().pid();
    if (group.prepare)
        group.prepare(*loaded);
    auto const before = resident_mb(pid);
    Outcome outcome;
    double at_peak = 0;
    double slowest_command_ms = 0;
    int commands = 0;
    {
        CheapCommandProbe probe(app);
        PeakResident peak(pid);
        {
            std::vector<std::jthread> workers;
            for (int index = 0; index < group.count; ++index)
                workers.emplace_back([&, index] { group.work(*loaded, index, outcome); });
        }
        at_peak = peak.peak_mb();
        slowest_command_ms = probe.stop();
        commands = probe.asked();
    }
    if (outcome.failed > 0)
        std::fprintf(stderr, "note: %s: %d of %d failed: %s\n", group.name.c_str(), outcome.failed.load(), group.count,
            outcome.failure.substr(0, 300).c_str());
    print_figure({ .name = group.name + ": failed",
        .unit = "",
        .zolta = static_cast<double>(outcome.failed.load()),
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = 1 } });
    print_figure({ .name = fmt::format("{}: get_platform meanwhile, the slowest of {}", group.name, commands),
        .unit = "ms",
        .zolta = slowest_command_ms,
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = CHEAP_COMMAND_LIMIT_MS } });
    auto const settle = settle_time(options);
    std::this_thread::sleep_for(settle);
    print_memory("resident memory, " + group.name, before, at_peak, resident_mb(pid), settle, group.peak_limit_mb);
}

Group rest_runs(BenchArguments const& options, int count, std::size_t full_bytes, bool streamed)
{
    auto const bytes = sized(options, full_bytes);
    return Group {
        .name = fmt::format("{} {} runs with results of {:.1f} MB", count, streamed ? "streamed REST" : "REST",
            static_cast<double>(bytes) / MB),
        .count = count,
        .work = [bytes, streamed](LoadedApp& loaded, int, Outcome& outcome) { rest_run(loaded, "large", streamed, bytes, outcome); },
        .prepare = [bytes](LoadedApp& loaded) { write_user_flow(*loaded.app, "large", large_output_flow("large", bytes).dump()); },
    };
}

void interface_runs(BenchArguments const& options, int count, std::size_t full_bytes)
{
    auto const bytes = sized(options, full_bytes);
    auto ends = std::make_shared<std::unique_ptr<StreamEnds>>();
    Group const group {
        .name = fmt::format("{} interface runs with results of {:.1f} MB", count, static_cast<double>(bytes) / MB),
        .count = count,
        .work = [bytes](LoadedApp& loaded, int index, Outcome& outcome) {
            auto const run_id = fmt::format("heavy-{}", index);
            auto started = invoke_alone(*loaded.app, "run_workflow_json",
                { { "flowJson", large_output_flow("large", bytes) }, { "runId", run_id } });
            if (!started || !started->value("ok", false))
                return outcome.fail(started ? started->dump() : started.error());
            if (auto status = worker_run_status(loaded, run_id); status != "done")
                outcome.fail(fmt::format("the worker has the run {}", status));
        },
        .prepare = [ends](LoadedApp& loaded) { *ends = std::make_unique<StreamEnds>(*loaded.app); },
    };
    run_group(options, group);
    if (*ends) {
        std::fprintf(stderr, "note: %s: %d of %d ends reached the page's event stream\n", group.name.c_str(),
            (*ends)->ends(), count);
    }
}

Group imports(BenchArguments const& options, int count, std::size_t full_bytes)
{
    auto const bytes = sized(options, full_bytes);
    auto source = std::make_shared<std::filesystem::path>();
    return Group {
        .name = fmt::format("{} imports of a flow of {:.0f} MB at once", count, static_cast<double>(bytes) / MB),
        .count = count,
        .peak_limit_mb = RUNS_PEAK_LIMIT_MB,
        .work = [source](LoadedApp& loaded, int, Outcome& outcome) {
            auto reply = invoke_alone(*loaded.app, "import_flow_file", { { "path", source->string() } });
            if (!reply || !reply->value("ok", false))
                outcome.fail(reply ? reply->dump().substr(0, 300) : reply.error());
        },
        .prepare = [source, bytes](LoadedApp& loaded) {
            *source = loaded.app->data_dir().parent_path().parent_path() / "imported.json";
            std::ofstream(*source, std::ios::binary) << long_text_flow("imported", bytes);
        },
    };
}

// The long flow is imported (its checks and its writing) and then run over REST, one after the other.
Group small_steps(BenchArguments const& options)
{
    auto const steps = sized(options, 40'000);
    auto source = std::make_shared<std::filesystem::path>();
    return Group {
        .name = fmt::format("a flow of {} small steps, imported and run alone", steps),
        .count = 1,
        .work = [source](LoadedApp& loaded, int, Outcome& outcome) {
            auto reply = invoke_alone(*loaded.app, "import_flow_file", { { "path", source->string() } });
            if (!reply || !reply->value("ok", false))
                return outcome.fail(reply ? reply->dump().substr(0, 300) : reply.error());
            // The imported copy awaits review before it runs; the user's own copy runs.
            rest_run(loaded, "small-steps", false, 0, outcome);
        },
        .prepare = [source, steps](LoadedApp& loaded) {
            // The worker walks a thousand steps at most: the flow returns before that, all of it read and sent.
            auto const text = test::small_steps_flow("small-steps", steps, 500);
            *source = loaded.app->data_dir().parent_path().parent_path() / "small-steps.json";
            std::ofstream(*source, std::ios::binary) << text;
            write_user_flow(*loaded.app, "small-steps", text);
        },
    };
}

}

int main(int argc, char** argv)
{
    auto arguments = read_bench_arguments(argc, argv);
    if (!arguments)
        return 2;
    auto const& options = *arguments;
    run_group(options, rest_runs(options, 4, 10 * MB, false));
    run_group(options, rest_runs(options, 2, 30 * MB, false));
    run_group(options, rest_runs(options, 16, 5 * MB, false));
    run_group(options, rest_runs(options, 4, 10 * MB, true));
    interface_runs(options, 4, 30 * MB);
    run_group(options, imports(options, 3, 30 * MB));
    run_group(options, small_steps(options));
    return 0;
}
