// Figures of ordinary heavy work, each group in a freshly started application: flow runs whose results are large
// (scraped pages, pictures as data addresses), several at once, over REST, streamed, through the interface and as
// tasks of the queue; imports of a large flow at once; a long flow of small steps imported and run alone. For each
// group: how many of its runs, tasks or imports failed (none should: what finds no memory free waits for it), the
// resident memory at the peak and 15 s after beside the memory just before, and the slowest answer to a cheap
// command (get_platform) meanwhile. The stand-in worker makes the large results from the flows' steps
// (standin_large_output); an interface run has ended well when the worker has it done, not stopped (a dropped
// stream stops it), and its end on the page's event stream is counted besides, as are the queue's notices, task
// details and results that reach a page. Besides: the first trust views of a fresh start over approved flows of
// 60 MB (get_platform's slowest answer meanwhile), and 40 REST clients reading one flow of 60 MB slowly (the most
// their answers hold on disk at once, in flows, and health's slowest answer meanwhile). Then the documents' budget
// under more callers than it holds at once: imports of distinct large flows at once (all made, how long, the slowest
// listing meanwhile), REST runs whose outputs parse to many values (what the process holds), and a streamed run of
// small deltas while two imports hold the budget past its limit (every delta delivered).
//
// Usage: bench_heavy_work_figures [--quick | --smoke] [--build-dir DIR]
//   --quick      results and flows a quarter as large, and a shorter wait before the memory is taken again
//   --smoke      a sixteenth (a sanitized build, which only shows that the program runs)
//   --build-dir  the build tree holding quorvex-app and worker-bin/ (default: the tree of this program)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "platform/event_feed.h"
#include "queue/queue_events.h"
#include "support/app_load.h"
#include "support/app_session.h"
#include "support/child_program.h"
#include "support/figure_table.h"
#include "support/flow_sources.h"
#include "support/peak_resident.h"
#include "support/raw_http.h"
#include "support/slow_reader.h"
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

// Reads the page's event stream as a page does: each frame in turn, a payload held apart fetched in its place
// (one no longer kept taken as the reload event), and a stream that ends connected again after the pause the
// application asks for, with the id of the last event read, until the application has gone. Besides the ends of
// interface runs it counts what the page is told of the queue's tasks: their notices and details, the latest
// status it holds of each, and their results. As the page does, it reads the queue again on the reload event,
// and reads a task's detail apart from the stream when the queue's snapshot shows an ended task whose result it
// left out.
class PageEvents {
public:
    struct Counts {
        int ends { 0 };
        // Connections after the first, and reload events.
        int cuts { 0 };
        int reloads { 0 };
        // The queue's "queue-desktop-notify" naming a task, and its "queue-task-detail".
        int task_notices { 0 };
        int task_details { 0 };
        // By task: the status of the latest record the page holds, and the size of the result's "response" once
        // the page has it.
        std::map<std::string, std::string> statuses;
        std::map<std::string, std::size_t> results;
    };

    explicit PageEvents(AppSession& app)
        : m_port(app.ui_port())
        , m_token(app.token())
        , m_fetcher([this](std::stop_token stop) { fetch_apart(stop); })
        , m_reader([this](std::stop_token stop) { read(stop); })
    {
    }

    // Once the application has gone, which ends the stream for good: what the page was told.
    Counts finish()
    {
        m_reader.join();
        m_fetcher.request_stop();
        m_fetcher.join();
        std::lock_guard lock(m_mutex);
        return m_counts;
    }

private:
    void read(std::stop_token const& stop)
    {
        for (bool first = true; !stop.stop_requested(); first = false) {
            if (!first)
                std::this_thread::sleep_for(1s);
            auto connection = RawConnection::open(m_port, PATIENCE);
            std::vector<std::pair<std::string, std::string>> headers { { "x-zolta-bridge-token", m_token },
                { "Accept", "text/event-stream" } };
            if (m_last_id)
                headers.emplace_back("Last-Event-ID", std::to_string(*m_last_id));
            if (!connection || !connection->send(http_request("GET", "/__bridge/events", m_port, headers)))
                return;
            if (!first) {
                std::lock_guard lock(m_mutex);
                ++m_counts.cuts;
            }
            std::string pending;
            auto answer = connection->read_streamed([&](std::string_view piece, Clock::time_point) {
                pending += piece;
                for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
                    read_frame(std::string_view(pending).substr(0, end));
                    pending.erase(0, end + 2);
                }
            });
            if (answer && answer->status != 200)
                return;
        }
    }

    void read_frame(std::string_view frame)
    {
        auto const data = frame.find("data: ");
        if (data == std::string_view::npos)
            return;
        auto const record = Json::parse(frame.substr(data + 6), nullptr, false);
        if (!record.is_object())
            return;
        auto const id = record.value("id", std::uint64_t { 0 });
        auto event = record.value("event", "");
        Json payload = record.value("payload", Json());
        if (record.contains("held")) {
            Json answer;
            if (auto connection = RawConnection::open(m_port, PATIENCE)) {
                auto const path = fmt::format("/__bridge/event-payload?id={}", id);
                if (auto fetched = connection->exchange(
                        http_request("GET", path, m_port, { { "x-zolta-bridge-token", m_token } })))
                    answer = Json::parse(fetched->body, nullptr, false);
            }
            if (answer.is_object() && answer.value("ok", false))
                payload = answer.value("value", Json());
            else
                event = std::string(platform::RELOAD_EVENT);
        }
        m_last_id = id;
        if (event == platform::RELOAD_EVENT) {
            std::lock_guard lock(m_mutex);
            ++m_counts.reloads;
            post_fetch(std::nullopt);
        } else if (payload.is_object() && payload.value("type", "") == "flow_stream_end") {
            std::lock_guard lock(m_mutex);
            ++m_counts.ends;
        } else if (event == QUEUE_DESKTOP_NOTIFY_EVENT) {
            std::lock_guard lock(m_mutex);
            if (payload.is_object() && payload.contains("taskId"))
                ++m_counts.task_notices;
        } else if (event == QUEUE_TASK_DETAIL_EVENT) {
            {
                std::lock_guard lock(m_mutex);
                ++m_counts.task_details;
            }
            take_task(payload);
        } else if (event == QUEUE_STATE_CHANGED_EVENT && payload.is_object()) {
            for (auto const& task : payload.value("items", Json::array()))
                take_task(task);
        }
    }

    // A record of a task: the later of two records is the one shown; an ended task's result is the page's once a
    // record carries it, or is read with the task's detail when the record left it out.
    void take_task(Json const& task)
    {
        if (!task.is_object())
            return;
        auto const id = task.value("id", "");
        auto const updated = task.value("updatedAt", std::uint64_t { 0 });
        auto const status = task.value("status", "");
        std::lock_guard lock(m_mutex);
        if (auto& latest = m_updated[id]; updated >= latest) {
            latest = updated;
            m_counts.statuses[id] = status;
        }
        if (status != "completed" || m_counts.results.contains(id))
            return;
        if (auto const result = task.find("result"); result != task.end() && result->is_object())
            m_counts.results[id] = result->value("response", "").size();
        else if (task.value("resultByReference", false) && m_asked.insert(id).second)
            post_fetch(id);
    }

    // Nothing for the queue's snapshot after a reload, else the task whose detail is read.
    void post_fetch(std::optional<std::string> task)
    {
        m_fetches.push_back(std::move(task));
        m_fetch_posted.notify_all();
    }

    void fetch_apart(std::stop_token const& stop)
    {
        std::unique_lock lock(m_mutex);
        while (m_fetch_posted.wait(lock, stop, [&] { return !m_fetches.empty(); })) {
            auto const task = std::move(m_fetches.front());
            m_fetches.pop_front();
            lock.unlock();
            auto reply = task ? invoke_alone(m_port, m_token, "get_queue_task_detail", { { "id", *task } })
                              : invoke_alone(m_port, m_token, "get_queue_snapshot", Json::object());
            Json const value = reply && reply->value("ok", false) ? reply->value("value", Json()) : Json();
            if (task) {
                take_task(value);
                std::lock_guard again(m_mutex);
                // A detail that could not be read is asked for again at the task's next record.
                if (!m_counts.results.contains(*task))
                    m_asked.erase(*task);
            } else if (value.is_object()) {
                for (auto const& listed : value.value("items", Json::array()))
                    take_task(listed);
            }
            lock.lock();
        }
    }

    std::uint16_t const m_port;
    std::string const m_token;
    std::optional<std::uint64_t> m_last_id;
    std::mutex m_mutex;
    std::condition_variable_any m_fetch_posted;
    std::deque<std::optional<std::string>> m_fetches;
    std::set<std::string> m_asked;
    std::map<std::string, std::uint64_t> m_updated;
    Counts m_counts;
    std::jthread m_fetcher;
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
        CommandProbe probe(app);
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

// A page-like reader of the event stream started with the group, and what it was told once the group's
// application has gone.
struct PageReader {
    std::unique_ptr<PageEvents> events;

    static std::shared_ptr<PageReader> make() { return std::make_shared<PageReader>(); }
    void start(AppSession& app) { events = std::make_unique<PageEvents>(app); }
    std::optional<PageEvents::Counts> finish() { return events ? std::optional(events->finish()) : std::nullopt; }
};

void print_cuts(std::string const& group, PageEvents::Counts const& told)
{
    if (told.cuts > 0 || told.reloads > 0)
        std::fprintf(stderr, "note: %s: the page's event stream was cut %d times and told to reload %d times\n",
            group.c_str(), told.cuts, told.reloads);
}

void interface_runs(BenchArguments const& options, int count, std::size_t full_bytes)
{
    auto const bytes = sized(options, full_bytes);
    auto page = PageReader::make();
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
        .prepare = [page](LoadedApp& loaded) { page->start(*loaded.app); },
    };
    run_group(options, group);
    if (auto told = page->finish()) {
        std::fprintf(stderr, "note: %s: %d of %d ends reached the page's event stream\n", group.name.c_str(),
            told->ends, count);
        print_cuts(group.name, *told);
    }
}

// Tasks of the persistent queue, added as the queue page adds them, whose runs each make a large result, each
// followed to its end as the application records it. The application's own record of the task decides whether
// it failed; the page-like reader says what the page was told of them: each task's notices (its start and its
// end) and details, the status it shows last, and the result, which the page must be able to read.
void queue_tasks(BenchArguments const& options, int count, std::size_t full_bytes)
{
    auto const bytes = sized(options, full_bytes);
    auto page = PageReader::make();
    auto workflow = std::make_shared<std::string>();
    Group const group {
        .name = fmt::format("a queue of {} tasks with results of {:.1f} MB", count, static_cast<double>(bytes) / MB),
        .count = count,
        .work = [bytes, workflow](LoadedApp& loaded, int index, Outcome& outcome) {
            auto added = invoke_alone(*loaded.app, "add_queue_task",
                { { "request",
                    { { "workflowId", *workflow }, { "inputText", fmt::format("task {}", index) },
                        { "profileId", nullptr }, { "profileIds", Json::array() } } } });
            if (!added || !added->value("ok", false))
                return outcome.fail(added ? added->dump().substr(0, 300) : added.error());
            auto const id = added->value("value", Json::object()).value("id", "");
            // The page's events are what is measured, so the task's end is read from the application's record,
            // which stays small until the task has ended with its result.
            auto const deadline = Clock::now() + PATIENCE;
            while (true) {
                auto detail = invoke_alone(*loaded.app, "get_queue_task_detail", { { "id", id } });
                if (!detail || !detail->value("ok", false))
                    return outcome.fail(detail ? detail->dump().substr(0, 300) : detail.error());
                auto const task = detail->value("value", Json::object());
                auto const status = task.value("status", "");
                if (status == "completed") {
                    auto const result = task.value("result", Json());
                    if (!result.is_object() || result.value("response", "").size() != bytes)
                        outcome.fail(fmt::format("the task {} ended with a result of {} bytes", id,
                            result.is_object() ? result.value("response", "").size() : 0));
                    return;
                }
                if (status == "error" || status == "stopped")
                    return outcome.fail(fmt::format("the task {} ended {}: {}", id, status, task.value("error", "")));
                if (Clock::now() > deadline)
                    return outcome.fail(fmt::format("the task {} is still {}", id, status));
                std::this_thread::sleep_for(500ms);
            }
        },
        .prepare = [bytes, page, workflow](LoadedApp& loaded) {
            // A workflow of the user's, whose flow the worker reads from the user's flows by the workflow's id.
            auto saved = invoke_alone(*loaded.app, "save_workflow",
                { { "request",
                    { { "id", nullptr }, { "name", "Large result" }, { "workflowId", "browser_automation" },
                        { "mediaType", "browser" }, { "enabled", true },
                        { "steps", { { { "stepType", "goto" }, { "value", "https://example.test/" } } } } } } });
            *workflow = saved && saved->value("ok", false) ? saved->value("value", Json::object()).value("id", "") : "";
            write_user_flow(*loaded.app, *workflow, large_output_flow(*workflow, bytes).dump());
            page->start(*loaded.app);
        },
    };
    run_group(options, group);
    auto const told = page->finish();
    if (!told)
        return;
    auto const results = std::ranges::count(told->results | std::views::values, bytes);
    auto const shown_ended = std::ranges::count(told->statuses | std::views::values, std::string("completed"));
    std::fprintf(stderr, "note: %s: %d of %d notices and %d of %d task details reached the page's event stream\n",
        group.name.c_str(), told->task_notices, 2 * count, told->task_details, 2 * count);
    std::fprintf(stderr, "note: %s: the page shows %d of %d tasks completed; %d of %d task results could be fetched\n",
        group.name.c_str(), static_cast<int>(shown_ended), count, static_cast<int>(results), count);
    print_cuts(group.name, *told);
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

// The first trust view of a fresh start, over approved flows of `full_bytes` each, read by two pages at once again
// and again: it hashes every flow once, and the cheap commands must not wait for that.
Group trust_views(BenchArguments const& options, int flows, std::size_t full_bytes)
{
    auto const bytes = sized(options, full_bytes);
    return Group {
        .name = fmt::format("get_flow_trust read by 2 pages over {} approved flows of {:.0f} MB, from a fresh start",
            flows, static_cast<double>(bytes) / MB),
        .count = 2,
        .work = [](LoadedApp& loaded, int, Outcome& outcome) {
            for (int round = 0; round < 4; ++round) {
                auto reply = invoke_alone(*loaded.app, "get_flow_trust", Json::object());
                if (!reply || !reply->value("ok", false))
                    return outcome.fail(reply ? reply->dump().substr(0, 300) : reply.error());
            }
        },
        .prepare = [flows, bytes](LoadedApp& loaded) {
            // Approved as the review dialog approves them: by the digest of what the user saw. An approval hashes
            // its flow for itself; the views keep digests of their own, which the first view takes.
            for (int index = 0; index < flows; ++index) {
                auto const id = fmt::format("approved-{}", index);
                auto const text = long_text_flow(id, bytes);
                write_user_flow(*loaded.app, id, text);
                auto approved = invoke_alone(*loaded.app, "approve_flow", { { "flowId", id }, { "expectedHash", sha256_hex(text) } });
                if (!approved || !approved->value("ok", false))
                    std::fprintf(stderr, "note: %s was not approved: %s\n", id.c_str(),
                        approved ? approved->dump().substr(0, 300).c_str() : approved.error().c_str());
            }
        },
    };
}

// Clients of the REST API that read one flow slowly, all at once, for `seconds`: the most their answers held on
// disk at once, in the data folder where the trust file and the settings live, against the flow's own size, and the
// slowest answer to health meanwhile.
void slow_readers_on_disk(BenchArguments const& options, int readers, std::size_t full_bytes, std::chrono::seconds seconds)
{
    auto const bytes = sized(options, full_bytes);
    auto const name = fmt::format("{} slow REST readers of a flow of {:.0f} MB", readers, static_cast<double>(bytes) / MB);
    auto loaded = start_loaded_app(options);
    if (!loaded)
        return print_unmeasured(name, loaded.error());
    auto& app = *loaded->app;
    auto const text = long_text_flow("slowly-read", bytes);
    write_user_flow(app, "slowly-read", text);
    auto const request = http_request("GET", "/api/v1/flows/slowly-read", app.rest_port(), { { "x-api-key", loaded->api_key } });
    std::vector<std::unique_ptr<SlowReader>> clients;
    for (int index = 0; index < readers; ++index)
        clients.push_back(std::make_unique<SlowReader>(app.rest_port(), request));
    std::uint64_t most_on_disk = 0;
    double slowest_health_ms = 0;
    auto next_health = Clock::now();
    for (auto const until = Clock::now() + seconds; Clock::now() < until;) {
        for (auto& client : clients)
            client->take(16 * 1024);
        most_on_disk = std::max(most_on_disk, bytes_in(app.data_dir() / "incoming"));
        if (Clock::now() >= next_health) {
            auto const asked = Clock::now();
            auto connection = RawConnection::open(app.rest_port(), PATIENCE);
            auto reply = connection ? connection->exchange(http_request("GET", "/api/v1/health", app.rest_port()))
                                    : Result<RawResponse>(fail(connection.error()));
            auto const took = reply && reply->status == 200 ? std::chrono::duration<double, std::milli>(Clock::now() - asked).count()
                                                            : std::chrono::duration<double, std::milli>(PATIENCE).count();
            slowest_health_ms = std::max(slowest_health_ms, took);
            next_health = Clock::now() + 500ms;
        }
        std::this_thread::sleep_for(10ms);
    }
    auto const open = std::ranges::count_if(clients, [](auto const& client) { return client->open(); });
    std::uint64_t taken = 0;
    for (auto& client : clients)
        taken += client->taken();
    std::fprintf(stderr, "note: %s: %d of %d readers still open, %.1f MB taken by them all, %.1f MB on disk at most\n",
        name.c_str(), static_cast<int>(open), readers, static_cast<double>(taken) / MB, static_cast<double>(most_on_disk) / MB);
    print_figure({ .name = name + ": the most on disk at once, in flows",
        .unit = "×",
        .zolta = static_cast<double>(most_on_disk) / static_cast<double>(text.size()),
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = 1.01 } });
    print_figure({ .name = name + ": health meanwhile, the slowest",
        .unit = "ms",
        .zolta = slowest_health_ms,
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = CHEAP_COMMAND_LIMIT_MS } });
}

double seconds_since(Clock::time_point started)
{
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// `count` imports of distinct flows of `full_bytes` at once, each its own file: how many were made, how long they
// all took, the memory at the peak and after, and the slowest answers meanwhile to a listing of the flows (which
// reads every flow file, the imported ones among them), to a read of a flow of 3 MB and to an import of a flow of
// 1 KB.
void distinct_imports(BenchArguments const& options, int count, std::size_t full_bytes)
{
    auto const bytes = sized(options, full_bytes);
    auto const name = fmt::format("{} imports of distinct flows of {:.0f} MB at once", count, static_cast<double>(bytes) / MB);
    auto loaded = start_loaded_app(options);
    if (!loaded)
        return print_unmeasured(name, loaded.error());
    auto& app = *loaded->app;
    auto const pid = app.program().pid();
    ImportSources const sources(app, "distinct", count, bytes);
    ImportSources const small(app, "small", 1, 1000);
    write_user_flow(app, "three-mb", long_text_flow("three-mb", 3 * MB));
    auto const before = resident_mb(pid);
    Outcome outcome;
    double at_peak = 0;
    double slowest_listing_ms = 0;
    double slowest_read_ms = 0;
    double slowest_small_import_ms = 0;
    auto const started = Clock::now();
    {
        CommandProbe listing(app, "list_flow_files", 200ms);
        CommandProbe read(app, "load_flow_file", 500ms, { { "flowId", "three-mb" } });
        CommandProbe small_import(app, "import_flow_file", 1s, { { "path", small.paths.front().string() } });
        PeakResident peak(pid);
        {
            std::vector<std::jthread> imports;
            for (auto const& source : sources.paths) {
                imports.emplace_back([&, source] {
                    auto reply = invoke_alone(app, "import_flow_file", { { "path", source.string() } });
                    if (!reply || !reply->value("ok", false))
                        outcome.fail(reply ? reply->dump().substr(0, 300) : reply.error());
                });
            }
        }
        at_peak = peak.peak_mb();
        slowest_listing_ms = listing.stop();
        slowest_read_ms = read.stop();
        slowest_small_import_ms = small_import.stop();
        for (auto const& [probe, what] : { std::pair<CommandProbe const*, char const*> { &listing, "listings" },
                 { &read, "reads of 3 MB" }, { &small_import, "imports of 1 KB" } }) {
            if (probe->failed() > 0)
                std::fprintf(stderr, "note: %s: %d of %d %s failed\n", name.c_str(), probe->failed(),
                    probe->asked() + probe->failed(), what);
        }
    }
    auto const took = seconds_since(started);
    if (outcome.failed > 0)
        std::fprintf(stderr, "note: %s: %d of %d failed: %s\n", name.c_str(), outcome.failed.load(), count,
            outcome.failure.substr(0, 300).c_str());
    print_figure({ .name = name + ": made",
        .unit = "",
        .zolta = static_cast<double>(count - outcome.failed.load()),
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::AtLeast, .limit = static_cast<double>(count) } });
    print_figure({ .name = name + ": all made in", .unit = "s", .zolta = took, .baseline = std::nullopt, .target = std::nullopt });
    print_figure({ .name = name + ": list_flow_files meanwhile, the slowest",
        .unit = "ms",
        .zolta = slowest_listing_ms,
        .baseline = std::nullopt,
        .target = std::nullopt });
    print_figure({ .name = name + ": load_flow_file of 3 MB meanwhile, the slowest",
        .unit = "ms",
        .zolta = slowest_read_ms,
        .baseline = std::nullopt,
        .target = std::nullopt });
    print_figure({ .name = name + ": import_flow_file of 1 KB meanwhile, the slowest",
        .unit = "ms",
        .zolta = slowest_small_import_ms,
        .baseline = std::nullopt,
        .target = std::nullopt });
    auto const settle = settle_time(options);
    std::this_thread::sleep_for(settle);
    print_memory("resident memory, " + name, before, at_peak, resident_mb(pid), settle, RUNS_PEAK_LIMIT_MB);
}

// `count` REST runs at once whose outputs are each one line of about 2 MB that parses to some 30 MB of values (a
// long list of small numbers, which the flow's step gives as its output): how many failed, the memory at the peak
// and after.
void runs_of_many_values(BenchArguments const& options, int count)
{
    auto const line_bytes = sized(options, 1'900'000);
    std::string items = "[0";
    while (items.size() < line_bytes)
        items += ",0";
    items += "]";
    auto const elements = (items.size() - 1) / 2;
    Group const group {
        .name = fmt::format("{} REST runs whose outputs of {:.1f} MB hold {:.0f} MB of values", count,
            static_cast<double>(items.size()) / MB, static_cast<double>(elements * 32) / MB),
        .count = count,
        .work = [elements](LoadedApp& loaded, int, Outcome& outcome) {
            auto connection = RawConnection::open(loaded.app->rest_port(), PATIENCE);
            if (!connection)
                return outcome.fail(connection.error());
            auto reply = connection->exchange(
                http_request("POST", "/api/v1/flows/many-values/run", loaded.app->rest_port(), { { "x-api-key", loaded.api_key } }, "{}"));
            if (!reply)
                return outcome.fail(reply.error());
            auto const answer = Json::parse(reply->body, nullptr, false);
            if (reply->status != 200 || answer.is_discarded() || !answer.value("success", false))
                return outcome.fail(fmt::format("{} {}", reply->status, reply->body.substr(0, 200)));
            if (!answer["output"].is_array() || answer["output"].size() != elements)
                outcome.fail("the output came back short");
        },
        .prepare = [&items](LoadedApp& loaded) {
            write_user_flow(*loaded.app, "many-values",
                fmt::format(R"({{"id":"many-values","nodes":[{{"id":"out","type":"standin_output","params":{{"output":{}}}}}]}})", items));
        },
    };
    run_group(options, group);
}

// A streamed run of 400 small deltas (400 KB of text) while two imports of flows of 60 MB hold the documents' budget
// past its limit: how many deltas reached the client, and how long the stream took.
void stream_beside_imports(BenchArguments const& options)
{
    constexpr int DELTAS = 400;
    auto const import_bytes = sized(options, 60 * MB);
    auto const name = fmt::format("a streamed run of {} deltas of 1 KB beside 2 imports of {:.0f} MB", DELTAS,
        static_cast<double>(import_bytes) / MB);
    auto loaded = start_loaded_app(options);
    if (!loaded)
        return print_unmeasured(name, loaded.error());
    auto& app = *loaded->app;
    Json deltas = Json::array();
    for (int index = 0; index < DELTAS; ++index)
        deltas.push_back(std::string(1000, static_cast<char>('a' + index % 26)));
    write_user_flow(app, "deltas",
        Json { { "id", "deltas" },
            { "nodes", Json::array({ { { "id", "t" }, { "type", "standin_text" }, { "params", { { "deltas", deltas } } } } }) } }
            .dump());
    ImportSources const sources(app, "beside", 2, import_bytes);
    std::vector<std::jthread> imports;
    for (auto const& source : sources.paths)
        imports.emplace_back([&app, source] { (void)invoke_alone(app, "import_flow_file", { { "path", source.string() } }); });
    // The stream starts once the imports have begun to read.
    std::this_thread::sleep_for(500ms);
    auto const started = Clock::now();
    int delivered = 0;
    bool cut = false;
    if (auto connection = RawConnection::open(app.rest_port(), PATIENCE)) {
        auto reply = connection->exchange(
            http_request("POST", "/api/v1/flows/deltas/stream", app.rest_port(), { { "x-api-key", loaded->api_key } }, "{}"));
        if (reply) {
            for (auto at = reply->body.find("\"content\":"); at != std::string::npos; at = reply->body.find("\"content\":", at + 1))
                ++delivered;
            cut = reply->body.find("\"error\"") != std::string::npos;
        }
    }
    auto const took = seconds_since(started);
    imports.clear();
    if (cut)
        std::fprintf(stderr, "note: %s: the stream ended with an error frame\n", name.c_str());
    print_figure({ .name = name + ": deltas delivered",
        .unit = "",
        .zolta = static_cast<double>(delivered),
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::AtLeast, .limit = DELTAS } });
    print_figure({ .name = name + ": the stream took", .unit = "s", .zolta = took, .baseline = std::nullopt, .target = std::nullopt });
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
    queue_tasks(options, 8, 15 * MB);
    run_group(options, imports(options, 3, 30 * MB));
    run_group(options, small_steps(options));
    run_group(options, trust_views(options, 8, 60 * MB));
    slow_readers_on_disk(options, 40, 60 * MB, 20s);
    distinct_imports(options, 10, 60 * MB);
    distinct_imports(options, 30, 60 * MB);
    runs_of_many_values(options, 16);
    stream_beside_imports(options);
    return 0;
}
