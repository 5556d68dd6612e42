// How much the OpenAI-compatible gateway adds to each chunk of a streamed chat completion.
//
// The stand-in worker stamps every chunk it writes with the monotonic clock (the same clock in every process of
// the machine); the reader notes when each chunk reaches it. Streams read straight from the worker (the
// baseline) and streams read through the gateway take turns in the same run, so both see the same machine.
// The chunks come 1 ms apart, the way a browser hands out the words of an answer.
//
//     bench_gateway_stream_bench [streams per side (default 10)] [words per stream (default 200)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "net/http_client.h"
#include "net/sse_reader.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_context.h"
#include "rest_api/rest_server.h"
#include "state/app_paths.h"
#include "state/worker_state.h"
#include "support/standin_worker.h"
#include "support/temp_dir.h"
#include "worker/worker_process.h"

namespace {

constexpr double TARGET_ADDED_P99_MICROSECONDS = 1000;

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
    int const streams = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    int const words = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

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

    double const direct_p50 = percentile(direct_times, 0.50);
    double const direct_p99 = percentile(direct_times, 0.99);
    double const gateway_p50 = percentile(gateway_times, 0.50);
    double const gateway_p99 = percentile(gateway_times, 0.99);
    double const added_p99 = gateway_p99 - direct_p99;

    std::printf("%-48s %14s %14s\n", "streamed chat, per chunk (microseconds)", "gateway", "baseline");
    std::printf("%-48s %14.1f %14.1f\n", "chunk travel time p50", gateway_p50, direct_p50);
    std::printf("%-48s %14.1f %14.1f\n", "chunk travel time p99", gateway_p99, direct_p99);
    std::printf("%-48s %14.1f %14.1f\n", "added by the gateway p99 (target < 1000)", added_p99, 0.0);
    std::printf("%-48s %14zu %14zu\n", "chunks measured", gateway_times.size(), direct_times.size());
    std::printf("%s\n", added_p99 < TARGET_ADDED_P99_MICROSECONDS ? "within target" : "OVER TARGET");

    zolta::rest_api::stop_rest_api_server(*api);
    runtime.shutdown();
    return 0;
}
