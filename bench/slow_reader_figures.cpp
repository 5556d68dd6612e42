// Figures of clients that read their answers slowly, each group in a freshly started application under the usual
// limits of open files (1,024 soft, 4,096 hard, which the application raises at its start): 250 and 1,000 REST
// clients that each run a flow whose output is 3 MB or 10 MB and take their answer 16 KiB at a time every 20 s, as
// a script that reads a page at a time does. Such clients make progress, so no idle rule closes them; what waits for
// them comes under the process's one bound over what waits for readers (net/reader_backlog.h). For each group: what
// the process held at most in memory (resident) and on disk (its folder of incoming bodies, where the spool of slow
// answers and the kept run outputs wait), how many clients were answered and how many were refused with 503 once the
// bound was reached, and the slowest answer to health meanwhile, asked twice a second.
//
// Usage: bench_slow_reader_figures [--quick | --smoke] [--build-dir DIR]
//   --quick      outputs a quarter as large, read for 10 s with a take every 5 s
//   --smoke      a sixteenth, read as briefly (a sanitized build, which only shows that the program runs)
//   --build-dir  the build tree holding quorvex-app and worker-bin/ (default: the tree of this program)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/reader_backlog.h"
#include "support/app_load.h"
#include "support/app_session.h"
#include "support/child_program.h"
#include "support/figure_table.h"
#include "support/peak_resident.h"
#include "support/raw_http.h"
#include "support/slow_reader.h"

using namespace zolta;
using namespace zolta::bench;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MB = 1000 * 1000;
constexpr double HEALTH_LIMIT_MS = 1000;
// What a client takes at a time.
constexpr std::size_t TAKEN_AT_ONCE = 16 * 1024;
// Clients are let in this many at a time, a wave every OPENING_PAUSE: enough to reach the bound within seconds,
// few enough that the runs in progress stay under the REST API's bound of long requests.
constexpr std::size_t OPENING_WAVE = 50;
constexpr auto OPENING_PAUSE = 250ms;
constexpr auto PATIENCE = 600s;
// The application's resident memory at the peak of any group stays below this (the bound's memory share, what the
// documents' budget lets runs hold meanwhile, and the application itself).
constexpr double RESIDENT_LIMIT_MB = 512;

struct Pace {
    // How often each client takes a little, and for how long the clients read.
    std::chrono::seconds every;
    std::chrono::seconds reading;
};

Pace pace_of(BenchArguments const& options)
{
    if (options.quick || options.smoke)
        return { 5s, 10s };
    return { 20s, 60s };
}

std::size_t output_bytes(BenchArguments const& options, std::size_t full)
{
    return options.smoke ? full / 16 : options.quick ? full / 4 : full;
}

// The slowest answer to health so far, asked on a connection of its own every half second.
class HealthProbe {
public:
    explicit HealthProbe(std::uint16_t port)
        : m_port(port)
    {
    }

    void ask_when_due()
    {
        if (Clock::now() < m_next)
            return;
        auto const asked = Clock::now();
        auto connection = RawConnection::open(m_port, PATIENCE);
        auto reply = connection ? connection->exchange(http_request("GET", "/api/v1/health", m_port))
                                : Result<RawResponse>(fail(connection.error()));
        auto const answered = reply && reply->status == 200;
        auto const took = answered ? Clock::now() - asked : Clock::duration(PATIENCE);
        m_slowest_ms = std::max(m_slowest_ms, std::chrono::duration<double, std::milli>(took).count());
        m_next = Clock::now() + 500ms;
    }

    double slowest_ms() const { return m_slowest_ms; }

private:
    std::uint16_t m_port;
    Clock::time_point m_next {};
    double m_slowest_ms { 0 };
};

// How the clients' answers began.
struct Answers {
    int answered { 0 };
    int refused_for_the_bound { 0 };
    int refused_otherwise { 0 };
    int none_yet { 0 };
    std::string other_refusal;
};

Answers count_answers(std::vector<std::unique_ptr<SlowReader>> const& clients)
{
    Answers answers;
    for (auto const& client : clients) {
        auto const status = client->status();
        if (status == 200)
            ++answers.answered;
        else if (status == 503 && client->opening().find(net::READERS_BACKLOG_FULL) != std::string::npos)
            ++answers.refused_for_the_bound;
        else if (status == 0)
            ++answers.none_yet;
        else {
            ++answers.refused_otherwise;
            answers.other_refusal = client->opening().substr(0, 200);
        }
    }
    return answers;
}

// `readers` REST clients that each run a flow whose output is `full_bytes` and read the answer slowly, all at once.
void slow_readers_of_outputs(BenchArguments const& options, int readers, std::size_t full_bytes)
{
    auto const bytes = output_bytes(options, full_bytes);
    auto const name = fmt::format("{} slow REST readers of run outputs of {:.1f} MB", readers, static_cast<double>(bytes) / MB);
    auto loaded = start_loaded_app(options, "1024:4096");
    if (!loaded)
        return print_unmeasured(name, loaded.error());
    auto& app = *loaded->app;
    auto const pid = app.program().pid();
    auto const port = app.rest_port();
    std::filesystem::create_directories(app.data_dir() / "flows");
    nlohmann::json const step = { { "id", "answer" }, { "type", "standin_large_output" }, { "params", { { "bytes", bytes } } } };
    std::ofstream(app.data_dir() / "flows" / "answered.json", std::ios::binary)
        << nlohmann::json { { "id", "answered" }, { "title", "An answer to read" }, { "nodes", nlohmann::json::array({ step }) } }.dump();
    auto const request = http_request("POST", "/api/v1/flows/answered/run", port,
        { { "x-api-key", loaded->api_key } }, "{}");
    auto const incoming = app.data_dir() / "incoming";
    auto const pace = pace_of(options);

    auto const before = resident_mb(pid);
    double at_peak = 0;
    std::uint64_t most_on_disk = 0;
    HealthProbe health(port);
    std::vector<std::unique_ptr<SlowReader>> clients;
    Answers answers;
    {
        PeakResident peak(pid);
        auto const watch = [&] {
            most_on_disk = std::max(most_on_disk, bytes_in(incoming));
            health.ask_when_due();
        };
        while (clients.size() < static_cast<std::size_t>(readers)) {
            for (std::size_t index = 0; index < OPENING_WAVE && clients.size() < static_cast<std::size_t>(readers); ++index)
                clients.push_back(std::make_unique<SlowReader>(port, request));
            for (auto const until = Clock::now() + OPENING_PAUSE; Clock::now() < until; std::this_thread::sleep_for(20ms))
                watch();
        }
        auto next_take = Clock::now();
        for (auto const until = Clock::now() + pace.reading; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
            if (Clock::now() >= next_take) {
                for (auto& client : clients)
                    client->take(TAKEN_AT_ONCE);
                next_take = Clock::now() + pace.every;
            }
            watch();
        }
        at_peak = peak.peak_mb();
        answers = count_answers(clients);
    }
    clients.clear();

    std::fprintf(stderr, "note: %s: %d answered, %d refused for the bound, %d refused otherwise, %d without an answer yet\n",
        name.c_str(), answers.answered, answers.refused_for_the_bound, answers.refused_otherwise, answers.none_yet);
    if (answers.refused_otherwise > 0)
        std::fprintf(stderr, "note: %s: another refusal: %s\n", name.c_str(), answers.other_refusal.c_str());
    print_figure({ .name = name + ": resident memory at the peak (baseline: just before)",
        .unit = "MB",
        .zolta = at_peak,
        .baseline = before,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = RESIDENT_LIMIT_MB } });
    print_figure({ .name = name + ": on disk at the peak, in incoming",
        .unit = "MB",
        .zolta = static_cast<double>(most_on_disk) / MB,
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value,
            .goal = Goal::Below,
            .limit = static_cast<double>(net::READER_BACKLOG_LIMITS.disk_bytes) / MB + 1 } });
    print_figure({ .name = name + ": answered", .unit = "", .zolta = static_cast<double>(answers.answered), .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::AtLeast, .limit = 1 } });
    print_figure({ .name = name + ": refused with 503 once the bound was reached",
        .unit = "",
        .zolta = static_cast<double>(answers.refused_for_the_bound),
        .baseline = std::nullopt,
        .target = std::nullopt });
    print_figure({ .name = name + ": health meanwhile, the slowest",
        .unit = "ms",
        .zolta = health.slowest_ms(),
        .baseline = std::nullopt,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = HEALTH_LIMIT_MS } });
}

}

int main(int argc, char** argv)
{
    auto arguments = read_bench_arguments(argc, argv);
    if (!arguments)
        return 2;
    auto const& options = *arguments;
    for (int readers : { 250, 1000 }) {
        for (std::size_t bytes : { 3 * MB, 10 * MB })
            slow_readers_of_outputs(options, readers, bytes);
    }
    return 0;
}
