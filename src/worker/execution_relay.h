#pragma once

// The application's own subscription to the worker's live stream of execution events (GET
// /runner/executions/stream, server-sent events whose "data:" lines each hold one JSON event). The application
// passes every event on to the pages of the interface, so that what the stream asks of the pages (an outside
// agent's request) is seen by the application first and offered to the pages as one lease, and so that the
// word that a page settled it follows the request on the same way to every page.
//
// The subscription connects again after every drop, as the worker may restart on another port: after 1 s, then
// twice as long each time up to MAX_RECONNECT_DELAY; an open connection starts the count over.

#include <chrono>
#include <functional>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "worker/worker_client.h"

namespace zolta {

inline constexpr std::string_view EXECUTION_STREAM_PATH = "/runner/executions/stream";
inline constexpr std::chrono::milliseconds FIRST_RECONNECT_DELAY { 1000 };
// Shorter than a page's own stream waits: the application's one connection on this machine costs nothing, and
// the worker sends what no subscriber hears to nobody.
inline constexpr std::chrono::milliseconds MAX_RECONNECT_DELAY { 5000 };

struct ExecutionRelayHooks {
    // A client for the worker where it listens now.
    std::function<WorkerClient()> client;
    // Each event, in the order the worker sent them; an object with a `type`.
    std::function<void(nlohmann::ordered_json event)> on_event;
    // Waits this long, or less once `stop` is requested. Unset: a plain wait.
    std::function<void(std::chrono::milliseconds, std::stop_token const&)> wait;
    // Told each time the stream is open (for tests).
    std::function<void()> on_open;
};

// The delay after `current`.
std::chrono::milliseconds next_reconnect_delay(std::chrono::milliseconds current);

// Follows the stream until `stop` is requested.
void follow_worker_executions(ExecutionRelayHooks const& hooks, std::stop_token stop);

}
