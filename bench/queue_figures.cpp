// The queue's hand-over: queue tasks spread over ten profiles run through the application's own executor
// against the stand-in worker, and the figure is the time from one task's run ending (its profile released) to
// the next task's run starting at the worker. The stand-in stamps each run with the monotonic clock at its
// start (its standin_clock node), so both ends are read on the worker's side of the connection. Baseline from
// the same run: the same runs sent to the stand-in back to back, with nothing in between.
//
// Usage: bench_queue_figures [--quick] [--build-dir DIR]

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "queue/queue_executor.h"
#include "queue/queue_operations.h"
#include "state/app_paths.h"
#include "state/worker_state.h"
#include "support/app_session.h"
#include "support/figure_table.h"
#include "support/load_driver.h"

using namespace zolta;
using namespace zolta::bench;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Sets both how many profiles are registered and the modulus that spreads the tasks, so every
// profile id a task names exists.
constexpr std::size_t PROFILES = 10;
// The same id has to appear in the flow file's name and body, in the registered definition and in
// each queued request, because it links a task to the flow the worker runs.
constexpr std::string_view FLOW_ID = "bench-clock";

// Reads the first unbroken run of digits as a number, so "t=125 x9" gives 125, and text without a
// digit gives 0. A sign before the digits is ignored.
std::int64_t first_stamp(std::string_view text)
{
    std::size_t start = text.find_first_of("0123456789");
    if (start == std::string_view::npos)
        return 0;
    // When the digits reach the end of the text this is npos, and substr cuts the oversized length
    // back to what is left.
    std::size_t end = text.find_first_not_of("0123456789", start);
    return std::stoll(std::string(text.substr(start, end - start)));
}

// The gaps, in milliseconds, between consecutive run stamps, less the time a run takes at the worker alone
// (which the back-to-back runs measure too, so it cancels in the comparison).
std::vector<double> gaps_between(std::vector<std::int64_t> stamps)
{
    // Stamps from the queue arrive in the order of the task list, which need not be the order of
    // the runs; sorting makes neighbours consecutive in time and keeps every gap at zero or above.
    std::ranges::sort(stamps);
    std::vector<double> gaps;
    // Starting at 1 means no stamp or a single one yields no gaps. Stamps are in nanoseconds:
    // 5,000,000 followed by 17,000,000 gives 12 ms.
    for (std::size_t index = 1; index < stamps.size(); ++index)
        gaps.push_back(static_cast<double>(stamps[index] - stamps[index - 1]) / 1e6);
    return gaps;
}

// Sends the runs one after another over a single connection, waiting for each answer before the
// next request, and collects the stamp each run reports. A failed connection or exchange ends the
// whole measurement with its error.
Result<std::vector<std::int64_t>> back_to_back_stamps(std::uint16_t port, std::string const& token, std::size_t runs)
{
    auto connection = TRY(RawConnection::open(port));
    Json const flow = { { "id", FLOW_ID }, { "nodes", Json::array({ { { "id", "clock" }, { "type", "standin_clock" } } }) } };
    std::vector<std::int64_t> stamps;
    for (std::size_t run = 0; run < runs; ++run) {
        Json body = { { "flow", flow }, { "run_id", fmt::format("direct_{}", run) }, { "source", "bench" },
            { "vars", Json::object() } };
        auto answer = TRY(connection.exchange(
            http_request("POST", "/runner/run", port, { { "x-quorvex-worker-token", token } }, body.dump())));
        // The body holds one JSON event per line. For "a\nb" the first pass takes "a" and leaves
        // "b"; the second finds no newline, takes all of it and leaves an empty rest, which ends
        // the loop.
        for (std::string_view rest = answer.body; !rest.empty();) {
            auto line = rest.substr(0, rest.find('\n'));
            rest = line.size() < rest.size() ? rest.substr(line.size() + 1) : std::string_view {};
            // With exceptions turned off, a line that is not JSON comes back as a discarded value,
            // which the is_object check below drops along with blank lines.
            auto event = Json::parse(line, nullptr, false);
            if (event.is_object() && event.value("type", "") == "text_delta")
                stamps.push_back(first_stamp(event.value("delta", "")));
        }
    }
    return stamps;
}

// Prepares an isolated state, a worker and a full queue, lets the executor drain it, then prints
// the figures. A step that fails is reported as unmeasured and still returns 0, so the exit code
// does not tell whether a figure was obtained.
int run(bool quick, BuildTree const& tree)
{
    std::size_t const tasks = quick ? 20 : 1000;
    // Declared before the state and the worker, so it is destroyed after them and their paths stay
    // valid while they live.
    ScratchFolder scratch;
    ::setenv("HOME", (scratch.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
    ::setenv("QUORVEX_WORKER_PORT", "38380", 1);
    // Cleared before the state is created, so that settings inherited from the calling shell do
    // not leak into the measurement.
    for (char const* name : { "QUORVEX_WORKER_HOST", "QUORVEX_PYTHON_BIN", "QUORVEX_WORKER_ENTRY", "QUORVEX_API_KEY",
             "QUORVEX_MCP_BIN", "QUORVEX_CLOAK_CACHE_DIR", "ZOLTA_ACCOUNT_API_URL" })
        ::unsetenv(name);

    auto const root = scratch.path();
    fs::create_directories(root / "bin");
    auto created = WorkerState::create({ .app_data_dir = root / "data" / "com.quorvex.app",
        .executable_path = root / "bin" / "quorvex-app",
        .resource_dirs = { root / "bin" } });
    if (!created) {
        print_unmeasured("queue hand-over", created.error());
        return 0;
    }
    auto state = *created;

    // The stand-in worker, reading its flows from a folder of ours.
    auto const flows = root / "worker-flows";
    fs::create_directories(flows);
    // The stream is a temporary, closed at the end of this statement, so the flow is fully written
    // before the worker starts.
    std::ofstream(flows / (std::string(FLOW_ID) + ".json"))
        << Json { { "id", FLOW_ID }, { "nodes", Json::array({ { { "id", "clock" }, { "type", "standin_clock" } } }) } }.dump();
    auto environment = environment_with(
        {
            { "QUORVEX_WORKER_HOST", "127.0.0.1" },
            { "QUORVEX_WORKER_PORT", "0" },
            { "QUORVEX_WORKER_TOKEN", state->worker_token() },
            { "QUORVEX_WORKER_INSTANCE", "bench" },
            { "QUORVEX_FLOWS_DIR", flows.string() },
            { "QUORVEX_MEDIA_DIR", (root / "media").string() },
            { "QUORVEX_SETTINGS_PATH", (root / "worker-settings.json").string() },
            { "QUORVEX_IDLE_TIMEOUT", "0" },
            { "QUORVEX_PARENT_PID", std::to_string(::getpid()) },
        },
        { "QUORVEX_" });
    auto worker = ChildProgram::start(tree.worker(), {}, environment, root / "worker.log");
    if (!worker) {
        print_unmeasured("queue hand-over", worker.error());
        return 0;
    }
    // The worker is given port 0 and so announces the port it really got in its first line of
    // output.
    auto line = (*worker)->read_line(20s);
    if (!line || line->rfind(':') == std::string::npos) {
        print_unmeasured("queue hand-over", line ? "unexpected line: " + *line : line.error());
        return 0;
    }
    auto const port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    // Must happen before the executor starts, since the port in the environment is not the one
    // this worker listens on.
    state->worker_port().store(port);

    // Ten profiles, one queueable flow, and the tasks spread over the profiles in turn.
    (void)state->profiles().with([&](std::vector<ProfileEntry>& profiles) {
        for (std::size_t index = 0; index < PROFILES; ++index) {
            ProfileEntry profile;
            profile.id = fmt::format("profile-{}", index);
            profile.name = fmt::format("Profile {}", index);
            profile.profile_dir = (root / "profiles" / profile.id).string();
            profiles.push_back(std::move(profile));
        }
    });
    (void)state->workflows().with([&](std::vector<WorkflowDefinition>& workflows) {
        WorkflowDefinition definition;
        // Queued requests name this id in their workflow_id field, not the definition's own
        // workflow_id set below.
        definition.id = std::string(FLOW_ID);
        definition.name = "Bench clock";
        definition.workflow_id = "browser_automation";
        definition.provider = "browser";
        definition.media_type = "image";
        definition.status = "ready";
        definition.enabled = true;
        definition.editable = true;
        workflows.push_back(std::move(definition));
    });
    // The queue is filled before the executor starts, so adding tasks costs the measured runs
    // nothing.
    for (std::size_t index = 0; index < tasks; ++index) {
        SaveQueueTaskRequest request;
        request.workflow_id = std::string(FLOW_ID);
        request.input_text = fmt::format("prompt {}", index);
        // Tasks 0, 10 and 20 go to profile-0, and neighbouring tasks never share a profile. A full
        // run gives each profile 100 tasks, a quick one 2.
        request.profile_ids = { fmt::format("profile-{}", index % PROFILES) };
        if (auto added = add_queue_task(*state, request); !added) {
            print_unmeasured("queue hand-over", added.error());
            return 0;
        }
    }

    // These outlive the executor thread declared in the block below, whose callback uses them by
    // reference.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t ended = 0;
    auto const started = Clock::now();
    {
        std::jthread executor([&](std::stop_token stop) {
            QueueEventTarget const target { .state = *state,
                .emit = [&](std::string const& event, nlohmann::ordered_json payload) -> Result<void> {
                    if (event == "queue-desktop-notify") {
                        auto title = payload.value("title", "");
                        // Failures count as ended too; otherwise one failed task would keep the
                        // wait below going until its time limit.
                        if (title == "Queue task finished" || title == "Queue task failed") {
                            std::lock_guard lock(mutex);
                            ++ended;
                            changed.notify_all();
                        }
                    }
                    return {};
                } };
            // The scheduler pauses half a second after every run by design; the figure is what the hand-over
            // costs beyond that pause, so the bench runs it without it.
            QueueExecutorTimings timings;
            timings.after_run = std::chrono::milliseconds(0);
            run_app_task_queue(target, std::move(stop), timings);
        });
        // Declared after the executor, so it is released first when the block ends. The executor's
        // destructor then requests a stop and joins, which could hang if the callback were still
        // waiting for this mutex.
        std::unique_lock lock(mutex);
        // Allows 100 s for 20 tasks and 2,060 s for 1,000. Running out of time is not an error
        // here: the snapshot below decides what can be measured.
        changed.wait_for(lock, std::chrono::seconds(60) + tasks * 2s, [&] { return ended >= tasks; });
    }
    // Taken after the block, so it includes stopping and joining the executor.
    double const total_seconds = std::chrono::duration<double>(Clock::now() - started).count();

    auto finished = state->queue_tasks().snapshot();
    if (!finished) {
        print_unmeasured("queue hand-over", finished.error());
        return 0;
    }
    std::vector<std::int64_t> stamps;
    std::string failure;
    for (auto const& task : *finished) {
        if (task.status != "completed") {
            // Only the first failure is kept, as the explanation shown if too few tasks completed
            // and in the closing note.
            if (failure.empty())
                failure = fmt::format("task {} ended {}: {}", task.id, task.status, task.error.value_or(""));
            continue;
        }
        if (task.result.is_object() && task.result["response"].is_string())
            stamps.push_back(first_stamp(task.result["response"].get<std::string>()));
    }
    // One gap needs two stamps.
    if (stamps.size() < 2) {
        print_unmeasured("queue hand-over", failure.empty() ? "no task completed" : failure);
        return 0;
    }
    // Runs once the executor has been joined, so queue tasks do not compete with it. At most 200
    // runs are sent, which gives 199 gaps; a quick run sends 20.
    auto direct = back_to_back_stamps(port, state->worker_token(), std::min<std::size_t>(tasks, 200));
    // Stays empty if the direct runs failed, and the queue's own figures are printed without a
    // baseline.
    std::optional<double> baseline;
    if (direct)
        baseline = percentile(gaps_between(*direct), 0.99);
    auto gaps = gaps_between(stamps);
    print_figure({ .name = fmt::format("queue: {} tasks over {} profiles, one run's end to the next run's start (designed 0.5 s pause left out), p50",
                       stamps.size(), PROFILES),
        .unit = "ms",
        .zolta = median(gaps),
        .baseline = direct ? std::optional<double>(median(gaps_between(*direct))) : std::nullopt,
        .target = std::nullopt });
    // Of the two figures this one carries a target: the slowest hand-overs are to stay below 10
    // ms.
    print_figure({ .name = fmt::format("queue: {} tasks over {} profiles, one run's end to the next run's start (designed 0.5 s pause left out), p99",
                       stamps.size(), PROFILES),
        .unit = "ms",
        .zolta = percentile(gaps, 0.99),
        .baseline = baseline,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = 10 } });
    // Shows the number of tasks queued, whereas the figures name the number that left a stamp; a
    // failure is added even when enough tasks completed to measure.
    std::fprintf(stderr, "queue: %zu tasks in %.1f s%s%s\n", tasks, total_seconds, failure.empty() ? "" : "; ",
        failure.c_str());
    return 0;
}

}

// Exits with 2 when the arguments yield nothing to run with, which sets that case apart from the 0
// that run returns.
int main(int argc, char** argv)
{
    auto arguments = read_bench_arguments(argc, argv);
    if (!arguments)
        return 2;
    return run(arguments->quick, arguments->tree);
}
