// In-process figures, measured with Google Benchmark: WorkerState::persist_all with many profiles and queue
// tasks, and the media library's listing of a large output folder, each at several sizes to show how they
// grow. Baselines from the same run: writing the same settings bytes the same safe way, and a bare walk that
// stats every file of the same tree.
//
// Usage: bench_state_figures [--quick] [Google Benchmark flags]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/files.h"
#include "json/record.h"
#include "state/app_paths.h"
#include "state/media_library.h"
#include "state/settings_file.h"
#include "state/worker_state.h"
#include "support/app_session.h"
#include "support/figure_table.h"

using namespace zolta;
using namespace zolta::bench;
namespace fs = std::filesystem;

namespace {

// Picks the minimum measuring time in register_benchmarks, so main has to set it before that call.
// The sizes measured stay the same in a quick run.
bool g_quick = false;

// Built on first use, which is in main before any benchmark runs. Statics are destroyed in reverse
// order, so the states cached by state_with are released before the folder beneath them is
// removed.
ScratchFolder& scratch()
{
    static ScratchFolder folder;
    return folder;
}

// The fields follow from `index` and `profiles` alone, so repeated runs hold the same data.
// `profiles` must not be zero, since it is used as a modulus.
QueueTaskRecord sample_task(std::size_t index, std::size_t profiles)
{
    QueueTaskRecord task;
    task.id = fmt::format("qt-1700000000000-{}", index);
    task.workflow_id = "browser-flow";
    task.workflow_name = "Browser Flow";
    // Text outside ASCII, so that writing the state deals with multi-byte characters as well as
    // plain ones.
    task.input_text = fmt::format("Một bức ảnh thành phố về đêm, mưa nhẹ, ánh đèn neon phản chiếu trên mặt đường #{}", index);
    // Tasks 0, 3, 6 and so on are completed: of 1,000 tasks, 334 are completed and 666 queued.
    task.status = index % 3 == 0 ? "completed" : "queued";
    task.created_at = 1700000000000 + index;
    task.updated_at = task.created_at + 5;
    // With ten profiles, task 23 belongs to profile-3. The id has the same form as the one
    // sample_profile gives, so it names a profile that exists once the state holds at least ten.
    auto profile = fmt::format("profile-{}", index % profiles);
    task.profile_ids = { profile };
    task.profile_names = { "Hồ sơ " + profile };
    task.detail = "Waiting because profile is busy: " + profile + ".";
    // Three log entries per task, stamped created_at, created_at + 1 and created_at + 2, so each
    // task also brings a nested list to be written.
    for (int entry = 0; entry < 3; ++entry)
        task.logs.push_back({ .timestamp = task.created_at + entry, .level = "info", .stage = "queued",
            .detail = "Task was added to the queue." });
    return task;
}

ProfileEntry sample_profile(std::size_t index, fs::path const& base)
{
    ProfileEntry profile;
    profile.id = fmt::format("profile-{}", index);
    profile.name = fmt::format("Hồ sơ {}", index);
    // Just a path under `base`; the folder itself is not created here.
    profile.profile_dir = (base / profile.id).string();
    profile.created_at = 1700000000000 + index;
    profile.updated_at = profile.created_at;
    profile.fingerprint = WorkerState::generate_fingerprint(index + 1);
    profile.usage_notes = "Tài khoản dùng cho ảnh";
    return profile;
}

// A central state in a folder of its own holding `count` profiles and `count` queue tasks.
std::shared_ptr<WorkerState> state_with(std::size_t count)
{
    // Google Benchmark may call a benchmark function several times while it looks for an iteration
    // count. Keeping the states by size avoids refilling them each time and lets persist_all and
    // write_settings_bytes work on the same one.
    static std::map<std::size_t, std::shared_ptr<WorkerState>> states;
    if (auto found = states.find(count); found != states.end())
        return found->second;
    auto root = scratch().path() / fmt::format("state-{}", count);
    auto paths = AppPaths { .app_data_dir = root / "data" / "com.quorvex.app",
        .executable_path = root / "bin" / "quorvex-app",
        .resource_dirs = { root / "bin" } };
    fs::create_directories(root / "bin");
    auto created = WorkerState::create(paths);
    // Without a state no figure that needs one can be measured, so the whole program ends here
    // instead of skipping a single benchmark.
    if (!created) {
        std::fprintf(stderr, "WorkerState::create failed: %s\n", created.error().c_str());
        std::exit(1);
    }
    auto state = *created;
    (void)state->profiles().with([&](std::vector<ProfileEntry>& profiles) {
        for (std::size_t index = 0; index < count; ++index)
            profiles.push_back(sample_profile(index, root / "profiles"));
    });
    (void)state->queue_tasks().with([&](std::vector<QueueTaskRecord>& tasks) {
        // The tasks share ten profile ids whatever the count: at 1,000 tasks each of the ten has
        // 100, at 10,000 each has 1,000.
        for (std::size_t index = 0; index < count; ++index)
            tasks.push_back(sample_task(index, 10));
    });
    states[count] = state;
    return state;
}

void persist_all(benchmark::State& run)
{
    // Filling the state happens before the loop, and the timer runs only inside the loop, so the
    // preparation is not part of the figure.
    auto state = state_with(static_cast<std::size_t>(run.range(0)));
    for (auto _ : run) {
        auto saved = state->persist_all();
        if (!saved)
            run.SkipWithError(saved.error().c_str());
    }
}

// The floor under persist_all: the same bytes, written to a temporary file, flushed and renamed.
void write_settings_bytes(benchmark::State& run)
{
    auto state = state_with(static_cast<std::size_t>(run.range(0)));
    // Reads what persist_all left on disk, so the baseline has the same size and content as the
    // real settings file.
    auto bytes = read_file(state->config_path());
    // The file can be missing when persist_all has not run for this size, for instance under a
    // benchmark filter. Saving once, outside the timed loop, provides the bytes.
    if (!bytes || bytes->empty()) {
        (void)state->persist_all();
        bytes = read_file(state->config_path());
    }
    // A neighbour of the settings file: the write goes to the same folder and file system, yet
    // leaves the settings themselves alone.
    auto target = state->config_path().parent_path() / "floor.json";
    for (auto _ : run) {
        auto written = helpers::write_private_file_atomic(target, *bytes);
        if (!written)
            run.SkipWithError(written.error().c_str());
    }
}

// An output folder of `count` images in nested folders: a hundred files per folder, ten folders per day.
fs::path library_tree(std::size_t count)
{
    // Shared by list_library and bare_walk, so both measure the very same tree and it is built
    // once per size.
    static std::map<std::size_t, fs::path> trees;
    if (auto found = trees.find(count); found != trees.end())
        return found->second;
    auto root = scratch().path() / fmt::format("library-{}", count);
    for (std::size_t index = 0; index < count; ++index) {
        // The divisions bind before the remainders and the additions. Index 45250 gives month 1 +
        // 1 = 2, day 1 + 45 % 28 = 18 and batch 452 % 10 = 2, so its folder is 2024-02-18/batch-2.
        auto folder = root / fmt::format("2024-{:02}-{:02}", 1 + index / 30000 % 12, 1 + index / 1000 % 28)
            / fmt::format("batch-{}", index / 100 % 10);
        // The folder can only change at a multiple of 100, so one call per hundred files is
        // enough. Index 0 creates the first folder and the root with it.
        if (index % 100 == 0)
            fs::create_directories(folder);
        // The name carries the whole index, so files stay distinct even where the month and day
        // cycles lead back to an earlier folder.
        auto file = folder / fmt::format("image_{:06}.png", index);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // The files stay empty. One that could not be created is passed over here and shows up
        // later, when list_library compares its count.
        if (fd >= 0)
            ::close(fd);
    }
    trees[count] = root;
    return root;
}

void list_library(benchmark::State& run)
{
    auto count = static_cast<std::size_t>(run.range(0));
    auto root = library_tree(count);
    // The empty state is one cached object used for both library sizes, so the output folder must
    // be set again on each call.
    auto state = state_with(0);
    (void)state->output_dir().set(root);
    for (auto _ : run) {
        auto items = list_library_items(*state);
        // A listing that is short or too long would give a meaningless time, so its size is
        // checked inside the loop and a mismatch ends the benchmark with an error.
        if (!items || items->size() != count) {
            run.SkipWithError(items ? "the listing missed files" : items.error().c_str());
            break;
        }
        // What the interface receives: the listing as JSON text.
        benchmark::DoNotOptimize(json::to_json_text(*items));
    }
}

// nftw passes no pointer of the caller's to its callback, so the count has to live outside
// count_file.
std::size_t g_walked = 0;

// Returning zero tells nftw to go on; any other value would end the walk early.
int count_file(char const*, struct stat const* info, int type, FTW*)
{
    // Folders and symbolic links arrive with other type flags, and the mode check leaves out
    // special files such as sockets.
    if (type == FTW_F && S_ISREG(info->st_mode))
        ++g_walked;
    return 0;
}

// The floor under the listing: the system's own walk, with a stat of every entry.
void bare_walk(benchmark::State& run)
{
    auto root = library_tree(static_cast<std::size_t>(run.range(0)));
    for (auto _ : run) {
        // Cleared per iteration, or the counts would add up. In the walk below, 64 caps the
        // directories held open at once and FTW_PHYS keeps symbolic links from being followed.
        g_walked = 0;
        ::nftw(root.c_str(), count_file, 64, FTW_PHYS);
        benchmark::DoNotOptimize(g_walked);
    }
}

// Keeps every run's time per iteration, by name, and shows the usual console report on standard error.
class Collector : public benchmark::ConsoleReporter {
public:
    // Called by the library as results come in. It stores them first, then hands them to the base
    // class, without which the console table would stay empty.
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (auto const& run : runs) {
            // "persist_all/1000", without the time and repetition settings the full name carries.
            auto name = run.run_name.function_name + "/" + run.run_name.args;
            // The accumulated time is the total in seconds over all iterations: 0.5 s over 25
            // iterations is stored as 0.02. A later run of the same name replaces the earlier one.
            if (run.iterations > 0 && !run.error_occurred)
                seconds[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
            else if (run.error_occurred)
                errors[name] = run.error_message;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Empty when the benchmark failed or was never run, which callers must check before printing a
    // figure.
    std::optional<double> milliseconds(std::string const& name) const
    {
        auto found = seconds.find(name);
        if (found == seconds.end())
            return std::nullopt;
        return found->second * 1000.0;
    }

    // The text given to SkipWithError, or "not run" when no error was recorded, as after a filter
    // left the benchmark out.
    std::string why_missing(std::string const& name) const
    {
        auto found = errors.find(name);
        return found != errors.end() ? found->second : "not run";
    }

    std::map<std::string, double> seconds;
    std::map<std::string, std::string> errors;
};

// Wall-clock time is used throughout, because waiting for the disk costs time that the processor
// clock does not show.
void register_benchmarks()
{
    double const min_time = g_quick ? 0.01 : 0.5;
    // main looks results up by name and size, such as "persist_all/1000", so these sizes and the
    // ones there must change together.
    for (auto count : { 1000, 10000 }) {
        benchmark::RegisterBenchmark("persist_all", persist_all)->Arg(count)->MinTime(min_time)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("write_settings_bytes", write_settings_bytes)->Arg(count)->MinTime(min_time)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    for (auto count : { 10000, 100000 }) {
        benchmark::RegisterBenchmark("list_library", list_library)->Arg(count)->MinTime(min_time)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("bare_walk", bare_walk)->Arg(count)->MinTime(min_time)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

// Scales the small size's time by the size ratio and uses it as the baseline. With 4 ms at 1,000
// and 48 ms at 10,000 the baseline is 40 ms and the ratio 1.2, under the limit of 1.5. The ratio
// is an integer division, so `large` should be a multiple of `small`.
void print_growth(Collector const& collector, std::string const& name, std::string const& label, int small, int large)
{
    auto small_time = collector.milliseconds(fmt::format("{}/{}", name, small));
    auto large_time = collector.milliseconds(fmt::format("{}/{}", name, large));
    if (!small_time || !large_time)
        return print_unmeasured(label, collector.why_missing(fmt::format("{}/{}", name, large)));
    // Linear growth keeps the ratio near one; quadratic growth would make it about as large as the size ratio.
    print_figure({ .name = label,
        .unit = "ms",
        .zolta = *large_time,
        .baseline = *small_time * (large / small),
        .target = Target { .measure = Measure::Ratio, .goal = Goal::Below, .limit = 1.5 } });
}

}

int main(int argc, char** argv)
{
    // --quick is this program's own flag and is taken out before the library parses the rest. The
    // program name stays in front, where the library expects it.
    std::vector<char*> arguments;
    for (int index = 0; index < argc; ++index) {
        if (std::strcmp(argv[index], "--quick") == 0)
            g_quick = true;
        else
            arguments.push_back(argv[index]);
    }
    // Passed by pointer because Initialize removes the flags it knows and lowers the count to
    // match.
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());

    // The central state reads these; a fixed worker port keeps its creation from looking for a free one.
    ::setenv("HOME", (scratch().path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch().path() / "data").c_str(), 1);
    ::setenv("QUORVEX_WORKER_PORT", "38380", 1);
    // Drops values inherited from the caller's shell, which could otherwise change what is
    // measured. This has to come before the benchmarks run, since state_with creates its states
    // then.
    for (char const* name : { "QUORVEX_WORKER_HOST", "QUORVEX_PYTHON_BIN", "QUORVEX_WORKER_ENTRY", "QUORVEX_API_KEY",
             "QUORVEX_MCP_BIN", "QUORVEX_CLOAK_CACHE_DIR", "ZOLTA_ACCOUNT_API_URL" })
        ::unsetenv(name);

    register_benchmarks();
    Collector collector;
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    // Returns when the selected benchmarks are done; the lookups below depend on the collector
    // being filled by then.
    benchmark::RunSpecifiedBenchmarks(&collector);

    if (auto persisted = collector.milliseconds("persist_all/1000"))
        print_figure({ .name = "persist_all, 1,000 profiles and 1,000 queue tasks (baseline: the same bytes written)",
            .unit = "ms",
            .zolta = *persisted,
            .baseline = collector.milliseconds("write_settings_bytes/1000"),
            .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = 20 } });
    else
        print_unmeasured("persist_all, 1,000 profiles and 1,000 queue tasks", collector.why_missing("persist_all/1000"));
    print_growth(collector, "persist_all", "persist_all at 10,000 of each (baseline: 10× the time at 1,000)", 1000, 10000);

    // The limit of 1,000 ms for 100,000 files leaves 10 microseconds per file, including turning
    // the listing into JSON.
    if (auto listed = collector.milliseconds("list_library/100000"))
        print_figure({ .name = "library listing, 100,000 files in nested folders (baseline: a bare walk)",
            .unit = "ms",
            .zolta = *listed,
            .baseline = collector.milliseconds("bare_walk/100000"),
            .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = 1000 } });
    else
        print_unmeasured("library listing, 100,000 files", collector.why_missing("list_library/100000"));
    print_growth(collector, "list_library", "library listing at 100,000 files (baseline: 10× the time at 10,000)", 10000, 100000);
    benchmark::Shutdown();
    // A missed target or an unmeasured figure does not change the exit status; the printed rows
    // are where to look.
    return 0;
}
