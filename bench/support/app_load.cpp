/*
 * Brings the application to a measurable state, sends it commands over separate connections, and
 * reports its memory around a load. Starting goes through AppSession, then the REST API, its
 * health route and the worker, and a failing step ends the start with its error. CommandProbe runs
 * invoke_alone on a thread of its own while the caller applies the load, and shares its results
 * through atomics.
 */
#include "support/app_load.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/child_program.h"
#include "support/figure_table.h"
#include "support/raw_http.h"

namespace zolta::bench {

namespace {

// Allowed growth over the starting value: 300 MB before and 350 MB after is 50 MB added, which is
// within it.
constexpr double GIVEN_BACK_WITHIN_MB = 64;

}

Result<LoadedApp> start_loaded_app(BenchArguments const& options, std::optional<std::string> const& open_file_limits)
{
    auto port = TRY(free_loopback_port());
    auto app = TRY(AppSession::start(options.tree, port, std::chrono::seconds(30), open_file_limits));
    // The reply to this command carries the key that callers need for the REST API; without that
    // field the key is left empty.
    auto info = TRY(app->invoke("set_api_enabled", { { "enabled", true } }));
    TRY(wait_for_health(port, std::chrono::seconds(10)));
    // The worker is started before anything is measured.
    TRY(app->invoke("worker_status"));
    // The application settles after its start before the memory is taken.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return LoadedApp { std::move(app), info.value("apiKey", "") };
}

Result<nlohmann::json> invoke_alone(AppSession& session, std::string const& command, nlohmann::json const& arguments)
{
    return invoke_alone(session.ui_port(), session.token(), command, arguments);
}

Result<nlohmann::json> invoke_alone(std::uint16_t ui_port, std::string const& token, std::string const& command,
    nlohmann::json const& arguments)
{
    auto connection = TRY(RawConnection::open(ui_port, std::chrono::seconds(600)));
    nlohmann::json body = { { "cmd", command }, { "args", arguments } };
    auto answer = TRY(connection.exchange(
        http_request("POST", "/__bridge/invoke", ui_port, { { "x-zolta-bridge-token", token } }, body.dump())));
    // Parsing without exceptions marks bad JSON as discarded. The reply comes back whole, so a
    // caller must check "ok" itself, unlike with AppSession::invoke.
    auto reply = nlohmann::json::parse(answer.body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        return fail("{} answered {}", command, answer.status);
    return reply;
}

// Answers 0 when the process cannot be read; 204800 KB gives 200 MB.
double resident_mb(pid_t pid)
{
    auto footprint = process_footprint(pid);
    return footprint ? static_cast<double>(footprint->resident_kb) / 1024.0 : 0;
}

void print_memory(std::string const& name, double before, double peak, double after, std::chrono::seconds settle,
    double peak_limit)
{
    print_figure({ .name = name + ": at the peak (baseline: just before)",
        .unit = "MB",
        .zolta = peak,
        .baseline = before,
        .target = Target { .measure = Measure::Value, .goal = Goal::Below, .limit = peak_limit } });
    print_figure({ .name = fmt::format("{}: {} s after (baseline: just before)", name, settle.count()),
        .unit = "MB",
        .zolta = after,
        .baseline = before,
        .target = Target { .measure = Measure::Added, .goal = Goal::Below, .limit = GIVEN_BACK_WITHIN_MB } });
}

// The thread starts at once and uses the session by reference, so the session must outlive the
// probe. m_probe is declared last, so the counters exist before the thread starts and until it has
// been joined.
CommandProbe::CommandProbe(AppSession& session, std::string command, std::chrono::milliseconds every, nlohmann::json args)
    : m_probe([this, &session, command = std::move(command), every, args = std::move(args)](std::stop_token stop) {
        while (!stop.stop_requested()) {
            auto const started = Clock::now();
            auto reply = invoke_alone(session, command, args);
            auto const took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            if (reply && reply->value("ok", false)) {
                // Only this thread writes the value, so the separate load and store cannot lose an
                // update.
                m_slowest_ms = std::max(m_slowest_ms.load(), took);
                ++m_asked;
            } else {
                ++m_failed;
            }
            // The pause follows the answer: with 50 ms and an answer taking 10 ms, a command goes
            // out about every 60 ms.
            std::this_thread::sleep_for(every);
        }
    })
{
}

CommandProbe::~CommandProbe() = default;

// Waits for a command in flight to finish. A second call finds nothing to join and returns the
// same value.
double CommandProbe::stop()
{
    m_probe.request_stop();
    if (m_probe.joinable())
        m_probe.join();
    return m_slowest_ms;
}

}
