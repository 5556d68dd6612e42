#pragma once

// Starting and stopping the local REST server. The server is one long task: it binds, records that it serves,
// and serves until its shutdown signal (or the application's stop) arrives; it reports only through
// RestApiState.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "rest_api/rest_context.h"

namespace zolta::rest_api {

// Switching the API off lets the requests and streams in progress finish; a stream still going after this
// long is ended with an error frame and [DONE].
inline constexpr std::chrono::seconds REST_DRAIN_DEADLINE { 30 };

// The address the server listens on for a configured host: the host when it is an IPv4 or IPv6 literal,
// else 127.0.0.1 (for "localhost", an empty host or any other name).
std::string listen_ip_for(std::string_view host);

// "127.0.0.1:3890", or "[::1]:3890" for an IPv6 address.
std::string socket_address_text(std::string_view ip, std::uint16_t port);

// Serves until stopped; returns at once when a server already serves. A failed bind is recorded as "Failed
// to bind REST API on {address}: {reason}" and ends the task.
void start_rest_api_server(RestContext context, std::stop_token stop);

// Signals the serving task to end and marks the server not running at once. Harmless when nothing serves.
void stop_rest_api_server(RestApiState& api);

}
