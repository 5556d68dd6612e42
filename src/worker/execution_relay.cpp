#include "worker/execution_relay.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/either_stop.h"
#include "net/sse_reader.h"
#include "worker/worker_calls_stop.h"
#include "worker/worker_lines.h"

namespace zolta {

namespace {

// A refusal is a message; whatever else it holds is not read.
constexpr std::size_t EXECUTION_STREAM_REFUSAL_BYTES = 64 * 1024;

void pause_before_reconnect(std::chrono::milliseconds delay, std::stop_token const& stop)
{
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, stop, delay, [] { return false; });
}

}

std::chrono::milliseconds next_reconnect_delay(std::chrono::milliseconds current)
{
    return std::min(current * 2, MAX_RECONNECT_DELAY);
}

void follow_worker_executions(ExecutionRelayHooks const& hooks, std::stop_token stop)
{
    auto delay = FIRST_RECONNECT_DELAY;
    while (!stop.stop_requested()) {
        auto request = hooks.client().request(HttpMethod::Get, EXECUTION_STREAM_PATH);
        EitherStop either(worker_calls_stop(), stop);
        request.stop = either.token();
        request.max_refusal_body_bytes = EXECUTION_STREAM_REFUSAL_BYTES;

        SseReader reader;
        // What the reader holds of an event not complete yet: an event may be as long as a worker's line.
        std::size_t unfinished_bytes = 0;
        auto on_head = [&](int status, std::vector<HttpHeader> const&) {
            if (status >= 200 && status < 300) {
                delay = FIRST_RECONNECT_DELAY;
                if (hooks.on_open)
                    hooks.on_open();
            }
            return ReadControl::Continue;
        };
        auto on_chunk = [&](std::string_view chunk) {
            auto control = reader.feed(chunk, [&](SseEvent const& event) {
                // A line that does not parse, or holds no event, is passed over, as a page's reader does.
                auto parsed = parse_worker_json_ordered(event.data);
                if (parsed && parsed->is_object() && parsed->contains("type"))
                    hooks.on_event(std::move(*parsed));
                return ReadControl::Continue;
            });
            unfinished_bytes = reader.has_partial_event() ? unfinished_bytes + chunk.size() : 0;
            if (unfinished_bytes > WORKER_LINE_MAX_BYTES)
                return ReadControl::Stop;
            return control;
        };
        // However the stream ends (refused, dropped, or the worker gone), it is opened again.
        (void)http_send_streaming(request, on_head, on_chunk);
        if (stop.stop_requested())
            return;
        if (hooks.wait)
            hooks.wait(delay, stop);
        else
            pause_before_reconnect(delay, stop);
        delay = next_reconnect_delay(delay);
    }
}

}
