#pragma once

// The replies every REST route shares: the one JSON shape of the server's own errors, the status an error text
// earns by its wording, the health reply and the gate of the OpenAI-compatible gateway.

#include <optional>
#include <string>
#include <string_view>

#include "net/http_server.h"

namespace zolta {
class WorkerState;
}

namespace zolta::rest_api {

using net::HttpRequest;
using net::HttpResponse;

inline constexpr std::string_view AI_API_DISABLED_MESSAGE = "AI API is disabled. Enable it in the app: API → bật \"AI API\".";

// {"error": message} with the given status. A 500 whose message carries a failure of the moment (no memory free
// to read a document now, no file handle, the exit; core/state_file.h) is answered 503 instead, on every route:
// the client may try again, and nothing is wrong with what it sent or with the server's files.
HttpResponse rest_error(int status, std::string_view message);

// The status an error text of a state operation earns by its wording: "not found" 404, "already running" 409,
// "cannot be empty", "unsupported", "invalid" or "must " 400, anything else 500 (ASCII case ignored, the first
// rule that matches wins).
int status_from_message(std::string_view message);
HttpResponse rest_error_from_message(std::string_view message);

// GET /api/v1/health: {"message":"Quorvex REST API is healthy","ok":true}.
HttpResponse rest_api_health();

// Nothing while the gateway is switched on; otherwise the finished 403 reply the handler answers at once. A
// broken lock counts as switched off.
std::optional<HttpResponse> ai_api_gate(WorkerState& state);

// A JSON reply of a generic value or record text.
HttpResponse json_reply(int status, std::string text);

}
