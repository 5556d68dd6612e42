// How much the OpenAI-compatible gateway adds to each chunk of a streamed chat completion.
//
// The stand-in worker stamps every chunk it writes with the monotonic clock (the same clock in every process of
// the machine); the reader notes when each chunk reaches it. Streams read straight from the worker (the
// baseline) and streams read through the gateway take turns in the same run, so both see the same machine.
// The chunks come 1 ms apart, the way a browser hands out the words of an answer. The figures are rows for
// scripts/bench.sh (support/figure_table.h).
//
//     bench_gateway_stream_bench [--quick] [streams per side (default 10, quick 3)] [words per stream (default
//                                200, quick 50)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "net/http_client.h"
#include "net/sse_reader.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_context.h"
#include "rest_api/rest_server.h"
#include "state/app_paths.h"
#include "state/worker_state.h"
#include "support/figure_table.h"
#include "support/standin_worker.h"
#include "support/temp_dir.h"
#include "worker/worker_process.h"

namespace {

constexpr double TARGET_ADDED_P99_MILLISECONDS = 1;

std::int64_t monotonic_nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads one streamed answer and appends each chunk's travel time in microseconds. Answers false on a failure.
bool read_stream(zolta::HttpRequest const& request, std::vector<double>& travel_times)
{
    zolta::SseReader reader;
    bool done = false;
    auto reply = zolta::http_send_streaming(request, [&](std::string_view chunk) {
        std::int64_t const arrived = monotonic_nanoseconds();
        return reader.feed(chunk, [&](zolta::SseEvent const& event) {
            if (event.data == "[DONE]") {
                done = true;
                return zolta::ReadControl::Stop;
            }
            auto parsed = nlohmann::json::parse(event.data, nullptr, false);
            if (parsed.is_object() && parsed.contains("x_sent_ns"))
                travel_times.push_back(static_cast<double>(arrived - parsed["x_sent_ns"].get<std::int64_t>()) / 1000.0);
            return zolta::ReadControl::Continue;
        });
    });
    if (!done) {
        std::fprintf(stderr, "stream failed: %s\n", reply ? reply->body.c_str() : reply.error().message.c_str());
        return false;
    }
    return true;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::ranges::sort(values);
    auto const index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

}

int main(int argc, char** argv)
{
    bool const quick = argc > 1 && std::string_view(argv[1]) == "--quick";
    int const first_number = quick ? 2 : 1;
    int const streams = argc > first_number ? std::max(1, std::atoi(argv[first_number])) : (quick ? 3 : 10);
    int const words = argc > first_number + 1 ? std::max(1, std::atoi(argv[first_number + 1])) : (quick ? 50 : 200);

    TempDir temp;
    ::setenv("HOME", (temp.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    // A fixed port: the central state then binds nothing to pick one, and the stand-in's port is set below.
    ::setenv("QUORVEX_WORKER_PORT", "38380", 1);
    std::filesystem::create_directories(temp.path() / "bin");
    auto state = zolta::WorkerState::create(zolta::AppPaths { .app_data_dir = temp.path() / "data" / "com.quorvex.app",
        .executable_path = temp.path() / "bin" / "quorvex-app",
        .resource_dirs = { temp.path() / "bin" } });
    if (!state) {
        std::fprintf(stderr, "central state: %s\n", state.error().c_str());
        return 1;
    }
    StandinWorkerOptions options;
    options.token = (*state)->worker_token();
    auto worker = StandinWorker::start(std::move(options));
    if (!worker) {
        std::fprintf(stderr, "stand-in worker: %s\n", worker.error().c_str());
        return 1;
    }
    (*state)->worker_port().store((*worker)->port());
    (void)(*state)->ai_api_enabled().set(true);

    zolta::Runtime runtime;
    auto api = zolta::rest_api::RestApiState::create_with("127.0.0.1", "0");
    zolta::rest_api::RestContext context { .state = *state, .api = api, .runtime = &runtime,
        .ensure_worker = [](zolta::WorkerState& worker_state) { return zolta::ensure_worker_running(worker_state); } };
    runtime.spawn_blocking([context](std::stop_token stop) { zolta::rest_api::start_rest_api_server(context, std::move(stop)); });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!api->listening_port() && std::chrono::steady_clock::now() < deadline)
        api->status_changed().wait_for(std::chrono::milliseconds(100));
    if (!api->listening_port()) {
        std::fprintf(stderr, "the REST server did not start\n");
        return 1;
    }

    std::string message = "#standin:stamp #standin:event_delay_ms=1";
    for (int word = 0; word < words; ++word)
        message += " word";
    nlohmann::json const body = { { "model", "bench" }, { "stream", true },
        { "messages", nlohmann::json::array({ { { "role", "user" }, { "content", message } } }) } };

    zolta::HttpRequest direct;
    direct.method = zolta::HttpMethod::Post;
    direct.url = (*worker)->base_url() + "/v1/chat/completions";
    direct.set_header("x-quorvex-worker-token", (*worker)->token());
    direct.set_json_body(body);
    direct.timeout = std::chrono::seconds(60);
    zolta::HttpRequest gateway = direct;
    gateway.headers.clear();
    gateway.set_json_body(body);
    gateway.url = "http://127.0.0.1:" + std::to_string(*api->listening_port()) + "/v1/chat/completions";

    std::vector<double> direct_times;
    std::vector<double> gateway_times;
    for (int round = 0; round < streams; ++round) {
        if (!read_stream(direct, direct_times) || !read_stream(gateway, gateway_times))
            return 1;
    }

    using zolta::bench::Figure;
    using zolta::bench::Measure;
    using zolta::bench::Target;
    if (gateway_times.empty() || direct_times.empty()) {
        zolta::bench::print_unmeasured("gateway streamed chat, per chunk", "no stamped chunks arrived");
    } else {
        // Travel times are in microseconds; the table shows milliseconds.
        auto const milliseconds = [](double microseconds) { return microseconds / 1000.0; };
        zolta::bench::print_figure(Figure { .name = fmt::format("gateway streamed chat vs stand-in directly: chunk travel, p50 ({} chunks)", gateway_times.size()),
            .unit = "ms",
            .zolta = milliseconds(percentile(gateway_times, 0.50)),
            .baseline = milliseconds(percentile(direct_times, 0.50)),
            .target = std::nullopt });
        zolta::bench::print_figure(Figure { .name = fmt::format("gateway streamed chat vs stand-in directly: chunk travel, p99 ({} chunks)", gateway_times.size()),
            .unit = "ms",
            .zolta = milliseconds(percentile(gateway_times, 0.99)),
            .baseline = milliseconds(percentile(direct_times, 0.99)),
            .target = Target { .measure = Measure::Added, .goal = zolta::bench::Goal::Below, .limit = TARGET_ADDED_P99_MILLISECONDS } });
    }

    zolta::rest_api::stop_rest_api_server(*api);
    runtime.shutdown();
    return 0;
}
